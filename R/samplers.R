# The samplers of a test, one interface: each is a file R/sample_<name>.R
# that defines `sampler_<name>`, a function returning the object
# new_sampler() makes; find_sampler() finds it by its name, so a new
# sampler is one file and no list elsewhere names it.

# A sampler:
#   name: its name ("exact", "direct", "line", "metropolis", ...);
#   defaults(model, args): `args` with the sampler's own defaults filled
#     in (args holds B, thin, burn, chains, keep, kernel, exact_limit,
#     observed and what the choice of sampler found, e.g. `counted`);
#   check(model, args): the sampler's own checks of `args` (errors);
#   run(model, score, args): the run, a list with `sampled` (a matrix of
#     sampled statistics, one column per chain or one for independent
#     draws; NULL for an exact answer), `accept_prob`, `distinct`, `keys`,
#     `thin`, `burn`, `walks`, and for an exact answer `p.value`,
#     `n_tables`, `law` (data frame of `value`-sorted statistics and their
#     probabilities) and `fiber` (the tables, when few);
#   describe(run, args): how the p-value was had, for the test's method
#     text ("by direct sampling (1000 tables)");
#   judge(model, run, rhat, ess): warnings about the run once its
#     p-value is known (NULL for none);
#   chains: TRUE for a sampler that runs chains of a walk (the result
#     then reports its chains, thin, burn, kernel and moves);
#   kind: the `sampler` a result reports ("exact", "direct" or "walk").
new_sampler <- function(name, defaults, check, run, describe, judge = NULL, chains = FALSE,
                        kind = if (chains) "walk" else name) {
  validate_sampler(structure(list(name = name, defaults = defaults, check = check, run = run,
                                  describe = describe, judge = judge, chains = chains,
                                  kind = kind),
                             class = "quorvex_sampler"))
}

validate_sampler <- function(s) {
  if (!is.character(s$name) || length(s$name) != 1 || !nzchar(s$name))
    stop("invalid sampler: 'name' must be one string", call. = FALSE)
  for (f in c("defaults", "check", "run", "describe"))
    if (!is.function(s[[f]]))
      stop(sprintf("invalid sampler \"%s\": '%s' must be a function", s$name, f), call. = FALSE)
  if (!is.null(s$judge) && !is.function(s$judge))
    stop(sprintf("invalid sampler \"%s\": 'judge' must be a function or NULL", s$name),
         call. = FALSE)
  if (!is.logical(s$chains) || length(s$chains) != 1 || is.na(s$chains))
    stop(sprintf("invalid sampler \"%s\": 'chains' must be TRUE or FALSE", s$name), call. = FALSE)
  s
}

# The sampler of the given name (see above), made and checked once a
# session: a sampler holds functions alone, the same every time it is made.
find_sampler <- function(name) {
  s <- samplers_found[[name]]
  if (!is.null(s)) return(s)
  make <- get0(paste0("sampler_", name), envir = topenv(environment()), mode = "function",
               inherits = FALSE)
  s <- if (!is.null(make)) make()
  if (!inherits(s, "quorvex_sampler")) stop(sprintf("no sampler named \"%s\"", name), call. = FALSE)
  assign(name, s, envir = samplers_found)
  s
}

samplers_found <- new.env(parent = emptyenv())
