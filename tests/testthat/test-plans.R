# One answer per seed under every plan: the chains give the same result
# under the sequential, multicore and multisession plans; a workspace
# sample() or runif(), which the workers of a parallel plan cannot draw
# through as this session does, makes such a plan an error that says why.

test_that("the same seed gives the same p-value under every plan, with a workspace generator only sequentially", {
  skip_if_not_installed("future")
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  run <- function() {
    set.seed(42)
    # the Metropolis walk, which draws through the workspace's functions
    exact_gof_test(x, B = 400, thin = 2, method = "walk", kernel = "metropolis")
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  plain <- suppressWarnings(run(), classes = "quorvex_mixing_warning")
  # a generator that always proposes move 1: one distinct table per chain
  assign("sample", function(x, size, replace = FALSE, prob = NULL) rep(1L, size),
         envir = globalenv())
  on.exit(rm("sample", envir = globalenv()), add = TRUE)
  w <- character()
  own <- withCallingHandlers(run(), warning = function(c) {
    w <<- c(w, class(c)[1])
    invokeRestart("muffleWarning")
  })
  expect_identical(own$p.value, 1)
  expect_true(all(own$distinct <= 2))
  expect_true("quorvex_generator_warning" %in% w)
  plans <- list(multicore = list("multicore", workers = 2),
                multisession = list("multisession", workers = 2))
  if (!future::supportsMulticore()) plans$multicore <- NULL
  for (nm in names(plans)) {
    do.call(future::plan, plans[[nm]])
    cnd <- suppressWarnings(condition_of(run()), classes = "quorvex_generator_warning")
    expect_s3_class(cnd, "quorvex_plan_error")
    expect_match(conditionMessage(cnd), sprintf(
      "the chains would run under the future plan \"%s\", whose workers cannot draw through the 'sample\\(\\)' of this session.*run the test under future::plan\\(\"sequential\"\\) to use it, or remove it \\(rm\\(sample\\)\\)", nm),
      label = nm)
    rm("sample", envir = globalenv())
    expect_identical(suppressWarnings(run(), classes = "quorvex_mixing_warning")$p.value,
                     plain$p.value, label = nm)
    expect_identical(suppressWarnings(run(), classes = "quorvex_mixing_warning")$sampled,
                     plain$sampled, label = nm)
    assign("sample", function(x, size, replace = FALSE, prob = NULL) rep(1L, size),
           envir = globalenv())
    future::plan("sequential")
  }
})

test_that("direct sampling in runs on their own streams gives one answer per seed under every plan", {
  skip_if_not_installed("future")
  x <- matrix(c(2, 0, 1, 1, 3, 0, 1, 2, 1), 3)  # sparse: the urn
  S <- quorvex:::direct_stream_tables
  run <- function(B) {
    set.seed(7)
    res <- exact_gof_test(x, B = B, method = "direct")
    list(sampled = res$sampled, keys = res$table_keys, p = res$p.value, after = runif(1))
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  # the runs go to the workers whatever their length
  opt <- options(quorvex.parallel_proposals = 0)
  on.exit(options(opt), add = TRUE)
  plain <- run(2 * S + 5)
  expect_length(plain$sampled, 2 * S + 5)
  # the runs are fixed by B alone: a longer test starts with the same runs
  expect_identical(run(3 * S)$sampled[seq_len(2 * S)], plain$sampled[seq_len(2 * S)])
  # a test of one run draws from the session's generator, as before
  set.seed(7)
  one <- quorvex:::draw_scored(quorvex:::resolve_model(x, need_moves = FALSE), 100,
                               quorvex:::make_score(quorvex:::resolve_model(x)$expected,
                                                    "pearson", 2 / 3), function(k) NULL)
  expect_identical(run(100)$sampled, one$sampled)
  plans <- list(multicore = list("multicore", workers = 2),
                multisession = list("multisession", workers = 2))
  if (!future::supportsMulticore()) plans$multicore <- NULL
  for (nm in names(plans)) {
    do.call(future::plan, plans[[nm]])
    expect_identical(run(2 * S + 5), plain, label = nm)
  }
})
