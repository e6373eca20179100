# The exact p-value: every table with the observed margins, each weighted
# by its conditional probability, proportional to 1 / prod(x!) (times
# prod(w^x) for a model with a base measure w). The tables
# are counted first (up to a limit), then formed in segments of bounded
# size in native code and scored by the same statistics as sampled tables,
# so each enumerated table's statistic is the one gof_stat() gives it.

# The sampler that samples nothing: the exact answer found when it was
# chosen (`args$answer`, exact_answer()), by the network over the columns
# of a two-way table or by enumeration.
sampler_exact <- function()
  new_sampler("exact", defaults = function(model, args) args,
              check = function(model, args) invisible(),
              run = function(model, score, args) {
                r <- args$answer
                list(sampled = NULL, accept_prob = NA_real_, distinct = r$size, keys = NULL,
                     thin = NA_integer_, burn = NA_integer_, walks = NULL,
                     p.value = r$p.value, n_tables = r$size, law = r$law, fiber = r$tables,
                     exact_by = r$by, exact_network = r$network)
              },
              describe = function(run, args)
                sprintf("%s (exact, %s table%s)",
                        switch(if (is.null(run$exact_by)) "enumeration" else run$exact_by,
                               network = "by a network over its columns",
                               layers = "by a network over its layers", "by enumeration"),
                        format_count(run$n_tables),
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
# to `limit`: list(size, complete, costly, network); size is the count
# when complete; otherwise more than `limit` tables exist, or (costly)
# counting them took more than the work of enumerating `limit` small
# tables, and size is the tables found so far. NULL when the model has no
# configuration to count by.
#
# A two-way table under independence (network_model()) is counted by the
# memoised recursion over its columns, whose work is that of its nodes,
# not its tables: complete is then TRUE whenever the count finished,
# whatever the size (network TRUE), because the test is settled by the
# network, whose work the limit bounds (run_network()), and `order` is the
# table as the network walks it (network_order()), for that run. So is a
# three-way table under no three-way interaction or conditional
# independence, by the network over its layers (count_layers(),
# run_layers()). `network`: network_model(model), when known.
fiber_size <- function(model, limit, work = exact_count_work * max(limit, 1e4),
                       network = network_model(model)) {
  if (!network && layers_model(model))
    return(count_layers(model, min(work, network_count_work * max(limit, 1e4))))
  if (network) {
    walked <- network_order(model)
    counted <- .count_two_way(walked$x, walked$zeros, min(work, network_count_work * max(limit, 1e4)))
    return(list(size = counted[[1]], complete = counted[[2]] == 1, costly = counted[[2]] == 2,
                network = TRUE, order = walked))
  }
  A <- fiber_config(model)
  if (is.null(A)) return(NULL)
  counted <- .count_tables(as.integer(model$x), A, as.double(limit), as.double(work))
  list(size = counted[[1]], complete = counted[[2]] == 1, costly = counted[[2]] == 2,
       network = FALSE)
}

# Which way a test goes: "exact" or a sampler (NULL: the caller's choice).
# `method` "exact" refuses a fiber over the limit, with its size; "auto"
# takes the exact answer whenever it is cheap beside the `B` tables it
# would sample. The bounds of fiber_bounds() decide first (but for a
# two-way table under independence); the fiber is counted only when they
# leave the answer open. Under "auto" a model drawn
# directly by a plan of margins is then counted with a work of a small
# share of the sampled test's (count_budget(); for the network of a
# two-way table, a part of the share its whole attempt may take,
# attempt_budget()), and sampled when that does not settle it; a walk
# costs far more per table than its count, which keeps the full work. The
# count of a two-way table carries the attempt's budget to exact_answer().
#
# With `defer`, a three-way table whose layers share a margin (no
# three-way interaction) and whose count would not be bounded by a share
# of a direct test is not counted here: its network counts it within its
# own work (exact_answer(), deferred_layers()), and a count first would
# take the same steps again.
choose_exact <- function(model, method, limit, B = NULL, defer = FALSE) {
  if (!method %in% c("auto", "exact")) return(NULL)
  if (defer && !is.list(model$direct) && isTRUE(layers_plan(model)$shared))
    return(list(size = NA_real_, complete = TRUE, costly = FALSE, network = TRUE, layers = TRUE,
                deferred = TRUE))
  network <- network_model(model)
  # the networks settle fibers far beyond any bound on their tables, so
  # only their count can tell
  bounds <- if (!network) fiber_bounds(model, limit)
  if (!network && !layers_model(model) && bounds$lower > limit) {
    if (method == "auto") return(NULL)
    fail_over_limit(limit, bounds$lower)
  }
  budget <- if (method == "auto" && is.list(model$direct) && !is.null(B) &&
                (network || bounds$upper > limit)) attempt_budget(model, B)
  work <- if (is.null(budget)) exact_count_work * max(limit, 1e4)
          else if (network) budget$count else count_budget(model, B)
  counted <- fiber_size(model, limit, work, network)
  if (is.null(counted)) {
    if (method == "exact")
      fail(paste0("'method' \"exact\" needs a model named by 'margins' or a formula: ",
                  "with moves and expected counts alone the tables cannot be counted"))
    return(NULL)
  }
  if (counted$complete)
    return(c(counted, if (network || isTRUE(counted$layers)) list(budget = budget)))
  # the network over the layers counts within its own work: a count that
  # passed the limit is a network that does
  if (method == "exact" && isTRUE(counted$layers)) fail_layers_limit(counted$size, limit, FALSE)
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

# The exact answer for a fiber counted by fiber_size(): by the network
# where it applies (past a handful of tables, which are enumerated and
# kept for the summary), else by enumeration; likewise by the network over
# the layers of a three-way table. NULL when the network is
# over the limit, or the fiber is and only enumeration can settle it,
# under method "auto" (the test is then sampled); method "exact" refuses.
#
# A count made under "auto" carries the budget of its attempt
# (attempt_budget()): the network then runs only when what it is known to
# cost before it starts fits in the budget, with a limit on its values
# that keeps the rest of it there too; where it does not settle the test,
# a fiber whose enumeration costs less than the sampled test is
# enumerated, and any other is sampled.
exact_answer <- function(model, counted, score, statistic, lambda, observed, limit, method) {
  if (isTRUE(counted$deferred))
    return(deferred_layers(model, score, statistic, lambda, observed, limit, method))
  size <- counted$size
  budget <- counted$budget
  if (isTRUE(counted$network) && size > tiny_fiber) {
    # the network over the layers, under "auto" forming at most the values
    # that the share of the sampled test its attempt may take pays for
    way <- if (isTRUE(counted$layers))
      list(statistic = layers_statistic, run = run_layers, fail = fail_layers_limit,
           cap = function() floor(budget$share / network_value_cells))
    else list(statistic = network_statistic, fail = fail_network_limit,
              run = function(model, statistic, lambda, observed, size, limit)
                run_network(model, statistic, lambda, observed, size, limit, counted$order),
              cap = function() network_attempt_limit(model, size, budget))
    if (!is.null(way$statistic(model, statistic, lambda, observed))) {
      cap <- if (is.null(budget)) limit else min(limit, way$cap())
      run <- if (is.null(budget) || cap >= 1)
        way$run(model, statistic, lambda, observed, size, cap)
      if (!is.null(run$over)) {
        if (method == "exact") fail_network_limit(size, limit, run$over)
        run <- NULL
      }
      if (is.null(run) && method == "exact") way$fail(size, limit)
      if (!is.null(run) || is.null(budget)) return(run)
      if (size > limit || enumeration_cells * size * length(model$x) > budget$sampled)
        return(NULL)
    } else if (size > limit) {
      if (method == "exact") fail_over_limit(limit, size)
      return(NULL)
    }
  }
  enumeration_run(model, size, score, observed, statistic)
}

# The work a count may take before "auto" samples instead: the cells of
# `count_share_tables` of every table the sampled test would draw. A unit
# of the count's work (a margin of a cell read) costs about what a cell
# of a sampled table does, so the count takes at most a few per cent of
# the test it would replace.
count_budget <- function(model, B) max(1e3, count_share_tables * B * length(model$x))

# What "auto" may spend on an attempt at the exact answer of a two-way
# table before it samples, in cells of sampled tables (a cell drawn and
# scored): `share`, the cells of `attempt_share` of the `B` tables it
# would sample, of which `count`, the fills the count of the fiber may
# try, takes a quarter (a fill costs a fraction of a cell in the count
# and about network_fill_cells in the count and the network together);
# and `sampled`, the cells of the sampled test itself.
attempt_budget <- function(model, B) {
  sampled <- B * length(model$x)
  share <- max(4e3, attempt_share * sampled)
  list(share = share, count = share / 4, sampled = sampled)
}

# The limit on the values the network keeps at its nodes that holds its
# attempt within `budget$share` (attempt_budget()), or 0 when what it
# costs before any value is kept does not fit: its terms (a cell and a
# count of it each), the fills its count tried, and where the law is
# walked first (run_network()), every table's end of a path; a value
# costs network_value_cells, and the law's walk and the bounds' walk may
# both run.
network_attempt_limit <- function(model, size, budget) {
  law <- size <= network_law_tables
  known <- length(model$x) * (sum(model$x) + 1) + network_fill_cells * budget$count +
    if (law) network_end_cells * size else 0
  floor(max(0, budget$share - known) / (network_value_cells * (1 + law)))
}

format_count <- function(n) {
  # a whole number below 2^53 by sprintf and one substitution, which is
  # what format() gives it, at a small part of format()'s cost
  if (is.numeric(n) && length(n) == 1 && !is.na(n) && n >= 0 && n < 2^53 && n == floor(n))
    return(gsub("(\\d)(?=(\\d{3})+$)", "\\1,", sprintf("%.0f", n), perl = TRUE))
  format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
}

# Visits the tables of the fiber in segments of bounded size in the order
# the native visit forms them, calling f(tables, done) on each (`done`
# tables before it), and checks that they were the `size` counted.
each_segment <- function(model, size, f) {
  A <- fiber_config(model)
  x <- as.integer(model$x)
  per <- max(1L, segment_size() %/% max(length(x), 1L))
  from <- integer()
  done <- 0
  while (done < size) {
    tables <- .next_tables(x, A, from, as.integer(min(per, size - done)))
    k <- ncol(tables)
    if (k == 0) break
    f(tables, done)
    from <- as.integer(tables[, k])
    done <- done + k
  }
  if (done != size)
    fail("the enumeration formed %s tables where %s were counted", format_count(done),
         format_count(size))
  invisible()
}

# Every table of the fiber, scored as it is formed: the p-value, the law
# of the statistic and the tables themselves when `keep` (a few, for the
# summary). Nothing is kept per table: the weights of the tables that
# reach the observed value, the total weight and the weight of each
# distinct value accumulate, scaled by the largest log weight so far.
# When the distinct values accumulated pass `most` (a statistic whose
# every table has a value of its own), and again whenever they have
# doubled since, values within the tie tolerance are merged as the law
# merges them (merge_law()); when more than `most` remain even so, the law
# is not formed (NULL) and only the p-value's sums go on, so the memory of
# the enumeration is bounded whatever the fiber. A fiber whose statistic
# has at most `most` distinct values gets the law of a single merge at the
# end, as before.
# `score` is the test's scoring function (make_score()).
stream_tables <- function(model, size, score, observed, statistic, keep = FALSE,
                          most = law_merge_values) {
  kept <- if (keep) matrix(0, length(model$x), size)
  top <- -Inf
  hit <- 0
  total <- 0
  values <- numeric()
  weights <- numeric()
  forming <- TRUE
  next_merge <- most
  each_segment(model, size, function(tables, done) {
    stat <- score(tables)
    lw <- log_weights_of(tables, model$weights)
    if (max(lw) > top) {
      shrink <- exp(top - max(lw))
      hit <<- hit * shrink
      total <<- total * shrink
      weights <<- weights * shrink
      top <<- max(lw)
    }
    w <- exp(lw - top)
    hit <<- hit + sum(w[reaches_observed(stat, observed, statistic)])
    total <<- total + sum(w)
    if (forming) {
      law <- sum_by_value(c(values, stat), c(weights, w))
      if (length(law$value) > next_merge) {
        law <- merge_law(law$value, law$weight, statistic)
        law <- list(value = law$value, weight = law$probability)
        next_merge <<- 2 * length(law$value)
        if (length(law$value) > most) {
          forming <<- FALSE
          law <- list(value = numeric(), weight = numeric())
        }
      }
      values <<- law$value
      weights <<- law$weight
    }
    if (keep) kept[, done + seq_len(ncol(tables))] <<- tables
  })
  list(p.value = min(1, hit / total),
       law = if (forming) merge_law(values, weights / total, statistic),
       tables = kept)
}

# Every table of the fiber, scored: list(statistic, log_weight, tables),
# one value per table in the order the native visit forms them, and the
# tables themselves when `keep`. For callers that need each table's values
# (the nested tests, the ordinal test's strata); the exact test itself
# streams them (stream_tables()).
enumerate_tables <- function(model, size, score, keep = FALSE) {
  stat <- numeric(size)
  lw <- numeric(size)
  kept <- if (keep) matrix(0, length(model$x), size)
  each_segment(model, size, function(tables, done) {
    idx <- done + seq_len(ncol(tables))
    stat[idx] <<- score(tables)
    lw[idx] <<- log_weights_of(tables, model$weights)
    if (keep) kept[, idx] <<- tables
  })
  list(statistic = stat, log_weight = lw, tables = kept)
}

# The total weight of each distinct value (exactly equal values).
sum_by_value <- function(values, weights) {
  u <- unique(values)
  list(value = u, weight = as.vector(rowsum(weights, match(values, u), reorder = FALSE)))
}

# The law of the statistic from its distinct values and their
# probabilities: values within the tie tolerance of the next larger one
# are one value (the smallest of them), sorted by value. The probability
# of each is taken from the sums of the upper tail, which are small where
# the probabilities are, so that they keep their digits.
merge_law <- function(values, probabilities, statistic) {
  if (length(values) == 0) return(law_frame(numeric(), numeric()))
  o <- order(values, method = "radix", decreasing = TRUE)
  s <- values[o]
  tail <- cumsum(probabilities[o])
  k <- length(s)
  last <- c(!reaches_observed(s[-1], s[-k], statistic), TRUE)
  at <- which(last)
  upper <- tail[at]
  law_frame(rev(s[at]), rev(diff(c(0, upper))))
}

# The data frame of a law, as data.frame(value, probability) makes it,
# without its checks (a test forms one on every call).
law_frame <- function(value, probability)
  structure(list(value = value, probability = probability), names = c("value", "probability"),
            row.names = .set_row_names(length(value)), class = "data.frame")

# The test by enumeration: the p-value and its pieces for the exact sampler (sampler_exact()).
enumeration_run <- function(model, size, score, observed, statistic) {
  keep <- size <= tiny_fiber
  enumerated <- stream_tables(model, size, score, observed, statistic, keep)
  c(enumerated[c("p.value", "law")], list(size = size, tables = enumerated$tables,
                                          by = "enumeration"))
}

# A sampled test forced on a fiber of a few tables says so, with the
# exact answer.
note_tiny_fiber <- function(model, score, observed, statistic) {
  if (fiber_bounds(model, tiny_fiber)$lower > tiny_fiber) return(invisible())
  counted <- fiber_size(model, tiny_fiber)
  if (is.null(counted) || !counted$complete || counted$size > tiny_fiber) return(invisible())
  run <- enumeration_run(model, counted$size, score, observed, statistic)
  inform(paste0("only %d table%s share%s these margins: the exact p-value is %s ",
                "(method = \"exact\" gives it without Monte Carlo error)"),
         as.integer(counted$size), if (counted$size == 1) "" else "s",
         if (counted$size == 1) "s" else "", format(run$p.value, digits = 4),
         class = "quorvex_fiber_message")
  invisible(run)
}
