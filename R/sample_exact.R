# The exact p-value: every table with the observed margins, each weighted
# by its conditional probability, proportional to 1 / prod(x!) (times
# prod(w^x) for a model with a base measure w). The tables
# are counted first (up to a limit), then formed in segments of bounded
# size in native code and scored by the same statistics as sampled tables,
# so each enumerated table's statistic is the one gof_stat() gives it.

# The sampler that samples nothing: the answer by enumeration of the
# tables counted when it was chosen (`args$counted`, choose_exact()).
sampler_exact <- function()
  new_sampler("exact", defaults = function(model, args) args,
              check = function(model, args) invisible(),
              run = function(model, score, args) {
                r <- enumeration_run(model, args$counted$size, score, args$observed)
                law <- r$law
                names(law)[1] <- "value"
                list(sampled = NULL, accept_prob = NA_real_, distinct = r$size, keys = NULL,
                     thin = NA_integer_, burn = NA_integer_, walks = NULL,
                     p.value = r$p.value, n_tables = r$size, law = law, fiber = r$tables)
              },
              describe = function(run, args)
                sprintf("by enumeration (exact, %s table%s)", format_count(run$n_tables),
                        if (run$n_tables == 1) "" else "s"))

# The linear map whose values the tables of the fiber share: the model's
# configuration matrix (or its design), with a unit row for each
# structural zero, which every table keeps at 0. NULL where the tables
# cannot be counted this way: a model named only by its moves, a design
# with entries that are not whole numbers >= 0, or a configuration too
# large to hold densely (its fiber is far beyond any limit).
fiber_config <- function(model) {
  if (is.null(model$design) && !is.null(model$margins)) {
    d <- dim(model$x)
    rows <- sum(vapply(model$margins, function(m) prod(d[m]), numeric(1)))
    if (rows * length(model$x) > sparse_config_entries) return(NULL)
  }
  A <- model$config
  if (is.function(A)) A <- A(NA)
  if (is.null(A) || !is.matrix(A) || !is.numeric(A)) return(NULL)
  if (anyNA(A) || any(A < 0) || any(A != round(A)) || any(A > int_max)) return(NULL)
  zeros <- model$zeros
  if (is.logical(zeros)) zeros <- which(zeros)
  if (length(zeros)) {
    Z <- matrix(0L, length(zeros), ncol(A))
    Z[cbind(seq_along(zeros), zeros)] <- 1L
    A <- rbind(A, Z)
  }
  A <- unname(A)
  storage.mode(A) <- "integer"
  A
}

# The number of tables with the margins of the model's table, counted up
# to `limit`: list(size, complete, costly); size is the count when
# complete; otherwise more than `limit` tables exist, or (costly) counting
# them took more than the work of enumerating `limit` small tables, and
# size is the tables found so far. NULL when the model has no
# configuration to count by.
fiber_size <- function(model, limit, work = exact_count_work * max(limit, 1e4)) {
  A <- fiber_config(model)
  if (is.null(A)) return(NULL)
  counted <- .count_tables(as.integer(model$x), A, as.double(limit), as.double(work))
  list(size = counted[[1]], complete = counted[[2]] == 1, costly = counted[[2]] == 2)
}

# Which way a test goes: "exact" or a sampler (NULL: the caller's choice).
# `method` "exact" refuses a fiber over the limit, with its size; "auto"
# takes the exact answer whenever the fiber is within it. The bounds of
# fiber_bounds() decide first; the fiber is counted only when they leave
# the answer open. Under "auto" a model drawn directly by a plan of
# margins is then counted with the work of a small share of the `B` tables
# it would draw
# (count_budget()), and sampled when that does not settle it; a walk costs
# far more per table than its count, which keeps the full work.
choose_exact <- function(model, method, limit, B = NULL) {
  if (!method %in% c("auto", "exact")) return(NULL)
  bounds <- fiber_bounds(model, limit)
  if (bounds$lower > limit) {
    if (method == "auto") return(NULL)
    fail_over_limit(limit, bounds$lower)
  }
  work <- if (method == "auto" && is.list(model$direct) && bounds$upper > limit &&
              !is.null(B)) count_budget(model, B) else exact_count_work * max(limit, 1e4)
  counted <- fiber_size(model, limit, work)
  if (is.null(counted)) {
    if (method == "exact")
      fail(paste0("'method' \"exact\" needs a model named by 'margins' or a formula: ",
                  "with moves and expected counts alone the tables cannot be counted"))
    return(NULL)
  }
  if (counted$complete) return(counted)
  if (method == "exact" && counted$costly)
    fail(paste0("the tables that share the margins of 'x' cannot be counted within the work ",
                "of %s tables (%s found so far): raise 'exact_limit' to enumerate them, ",
                "or sample them with method = \"auto\""), format_count(limit),
         format_count(counted$size), class = "quorvex_exact_limit_error",
         fields = list(limit = limit, size = counted$size))
  if (method == "exact") fail_over_limit(limit, counted$size)
  NULL
}

# `size`: the tables found so far, or the lower bound that passed the limit.
fail_over_limit <- function(limit, size)
  fail(paste0("more than %s tables share the margins of 'x', over 'exact_limit': ",
              "raise 'exact_limit' to enumerate them, or sample them with ",
              "method = \"auto\""), format_count(limit), class = "quorvex_exact_limit_error",
       fields = list(limit = limit, size = size))

# The work a count may take before "auto" samples instead: the cells of
# `count_share_tables` of every table the sampled test would draw. A unit
# of the count's work (a margin of a cell read) costs about what a cell
# of a sampled table does, so the count takes at most a few per cent of
# the test it would replace.
count_budget <- function(model, B) max(1e3, count_share_tables * B * length(model$x))

format_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# Every table of the fiber, scored: list(statistic, log_weight, tables),
# one value per table in the order the native visit forms them, and the
# tables themselves when `keep` (a few, for the summary). `score` is the
# test's scoring function (make_score()).
enumerate_tables <- function(model, size, score, keep = FALSE) {
  A <- fiber_config(model)
  x <- as.integer(model$x)
  per <- max(1L, segment_size() %/% max(length(x), 1L))
  stat <- numeric(size)
  lw <- numeric(size)
  kept <- if (keep) matrix(0, length(x), size)
  from <- integer()
  done <- 0
  while (done < size) {
    tables <- .next_tables(x, A, from, as.integer(min(per, size - done)))
    k <- ncol(tables)
    if (k == 0) break
    idx <- done + seq_len(k)
    stat[idx] <- score(tables)
    lw[idx] <- log_weights_of(tables, model$weights)
    if (keep) kept[, idx] <- tables
    from <- as.integer(tables[, k])
    done <- done + k
  }
  if (done != size)
    fail("the enumeration formed %s tables where %s were counted", format_count(done),
         format_count(size))
  list(statistic = stat, log_weight = lw, tables = kept)
}

# The exact p-value and the law of the statistic from the enumerated
# tables: probabilities exp(lw - max lw), normalised; a table is at least
# as extreme as the observed one as in the sampled test (reaches_observed()).
exact_law <- function(enumerated, observed) {
  lw <- enumerated$log_weight
  prob <- exp(lw - max(lw))
  prob <- prob / sum(prob)
  stat <- enumerated$statistic
  p <- sum(prob[reaches_observed(stat, observed)])
  # values within the tie tolerance of the one below are one value; the
  # probability of each from the sums of the upper tail, which are small
  # where the probabilities are, so that they keep their digits
  o <- order(stat, method = "radix", decreasing = TRUE)
  s <- stat[o]
  tail <- cumsum(prob[o])
  k <- length(s)
  last <- c(s[-1] < s[-k] - tie_tolerance * abs(s[-k]), TRUE)
  at <- which(last)
  upper <- tail[at]
  law <- data.frame(statistic = rev(s[at]), probability = rev(diff(c(0, upper))))
  list(p.value = min(1, p), law = law)
}

# The test by enumeration: the p-value and its pieces for the exact sampler (sampler_exact()).
enumeration_run <- function(model, size, score, observed) {
  keep <- size <= tiny_fiber
  enumerated <- enumerate_tables(model, size, score, keep)
  law <- exact_law(enumerated, observed)
  c(law, list(size = size, tables = enumerated$tables))
}

# A sampled test forced on a fiber of a few tables says so, with the
# exact answer.
note_tiny_fiber <- function(model, score, observed) {
  if (fiber_bounds(model, tiny_fiber)$lower > tiny_fiber) return(invisible())
  counted <- fiber_size(model, tiny_fiber)
  if (is.null(counted) || !counted$complete) return(invisible())
  run <- enumeration_run(model, counted$size, score, observed)
  inform(paste0("only %d table%s share%s these margins: the exact p-value is %s ",
                "(method = \"exact\" gives it without Monte Carlo error)"),
         as.integer(counted$size), if (counted$size == 1) "" else "s",
         if (counted$size == 1) "s" else "", format(run$p.value, digits = 4),
         class = "quorvex_fiber_message")
  invisible(run)
}

