# Sampling by walks along whole lines of moves (the native line walk):
# heat-bath draws along a move of a Markov basis or along a random integer
# combination of lattice moves, or the Metropolis step along the latter;
# chains through the chain runner of R/sample_walk.R, with defaults of
# their own.

sampler_line <- function()
  new_sampler("line", defaults = line_defaults, check = check_chain_args,
              run = function(model, score, args)
                c(sample_chains(model, args, score, "line", heat = args$kernel == "line"),
                  list(text = walk_method_text(model, args$kernel))),
              describe = describe_walk, judge = judge_walk, chains = TRUE)

# Thin and burn-in of the line walk, where not given: its own defaults
# for heat-bath draws (below), the Metropolis walk's for the Metropolis
# step along random combinations; chains that start from an independent
# draw burn nothing.
line_defaults <- function(model, args) {
  cells <- length(model$x)
  if (is.null(args$thin)) {
    args$thin <- if (args$kernel == "line")
      default_line_thin(cells, if (isTRUE(model$combine)) Inf else ncol(model$moves)) else
      default_thin(cells, sum(model$x))
  }
  if (is.null(args$burn)) {
    args$burn <- if (!is.null(model$direct)) 0L else if (args$kernel == "line")
      default_line_burn(args$thin) else default_burn(cells, sum(model$x))
  }
  args
}

# Proposals per stored table of the heat-bath walk. Each proposal draws
# the table afresh along one line, however large the counts, so a table is
# forgotten once every cell, or with fewer moves than cells every move's
# line, has been drawn about twice: of the order of the cells, whatever the
# total. Random combinations of lattice moves have no end of directions,
# so there it is the cells.
default_line_thin <- function(cells, moves = Inf)
  as.integer(min(max(10, 2 * min(as.double(cells), moves)), int_max))

# Proposals before the first stored table: a hundred thin's worth, again
# independent of the total.
default_line_burn <- function(thin)
  as.integer(min(max(1000, 100 * as.double(thin)), int_max))

