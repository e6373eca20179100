# The Metropolis walk along the moves (the native walk on their sparse
# form), each move drawn with either sign: its defaults of burn-in and
# thinning, its checks and its description; its chains run through the
# chain runner of R/sample_walk.R.

sampler_metropolis <- function()
  new_sampler("metropolis", defaults = metropolis_defaults, check = check_chain_args,
              run = function(model, score, args)
                c(sample_chains(model, args, score, "metropolis"),
                  list(text = walk_method_text(model, args$kernel))),
              describe = describe_walk, judge = judge_walk, chains = TRUE)

# Thin and burn-in of the Metropolis walk, where not given: the defaults
# below; chains that start from an independent draw are stationary
# already, so they burn nothing.
metropolis_defaults <- function(model, args) {
  x <- model$x
  if (is.null(args$thin)) args$thin <- default_thin(length(x), sum(x))
  args$thin <- check_size(args$thin, "thin", 1)
  if (is.null(args$burn))
    args$burn <- if (is.null(model$direct)) default_burn(length(x), sum(x)) else 0L
  args$burn <- check_size(args$burn, "burn", 0)
  args
}

# Proposals before the first stored table. A basic move changes a few
# cells by one, so the walk needs a number of accepted moves of the order
# of the distance from the observed table to a typical one: that grows
# with the total and, through the share of proposals that reach any given
# cell, with the number of cells.
default_burn <- function(cells, total) {
  b <- 1000 + 2 * as.double(cells) * max(total, 1) / 10
  as.integer(min(ceiling(b), int_max))
}

# Proposals per stored table. A basic move changes a few cells by one, so
# the statistic forgets a table once every cell has been reached (of the
# order of the number of cells in proposals) and has moved by about its
# spread, the root of a typical count (of the order of the mean count in
# moves that reach it).
default_thin <- function(cells, total) {
  t <- max(10, 2 * as.double(cells), ceiling(as.double(total) / max(cells, 1)))
  as.integer(min(t, int_max))
}

