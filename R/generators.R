# The walk's random numbers come from the R functions sample() and runif()
# as R finds them from the global environment. A definition of either in
# the workspace, or in a package attached ahead of base R, is used in their
# place: on purpose it substitutes a generator, by accident it changes
# every result. warn_workspace_generators() says which is in use.

#' Random numbers of the walk
#'
#' @section Random numbers:
#' The walk draws all its random numbers through two calls of R functions,
#' made before its first step: \code{sample()} for the move of every
#' proposal and \code{runif()} for the uniform that accepts or refuses it.
#' Both are the functions of those names that R finds from the global
#' environment, so the walk follows \code{\link{set.seed}} and
#' \code{\link{RNGkind}}, and a user may substitute a generator of their
#' own, for example one that replays recorded draws, by defining
#' \code{sample} or \code{runif} in the workspace. A definition left there
#' by accident changes every result, so a warning names any \code{sample}
#' or \code{runif} found that is not base R's; remove it (for example
#' \code{rm(runif)}) unless it is meant to drive the walk, and silence the
#' warning with \code{suppressWarnings(..., classes =
#' "quorvex_generator_warning")} when it is. Chains of
#' \code{\link{exact_gof_test}} use such a generator only under the
#' sequential future plan: the workers of any other plan cannot draw
#' through it as the session does (a separate session has base R's own
#' functions, a forked one a copy whose state no chain passes on), so the
#' test is then refused with an error of class \code{"quorvex_plan_error"}
#' rather than give another answer for the same seed.
#' @name quorvex_random_numbers
#' @keywords internal
NULL

#' Warn when the walk's generators are not base R's
#'
#' Looks up \code{sample} and \code{runif} from the global environment, as
#' the native walk does, and raises one warning of class
#' \code{"quorvex_generator_warning"} naming each that is not base R's and
#' where it was found.
#'
#' @return The names of the functions that are not base R's, invisibly
#'   (\code{character(0)} when both are).
#' @keywords internal
#' @noRd
warn_workspace_generators <- function() {
  foreign <- foreign_generators()
  if (length(foreign) == 0) return(invisible(character()))
  homes <- lapply(foreign, generator_home)
  one <- length(foreign) == 1
  warning(warningCondition(
    sprintf("%s; the walk draws its random numbers through 'sample()' (moves) and 'runif()' (acceptance) as R finds them from the global environment, so every result depends on %s. Remove %s (%s) unless %s meant to drive the walk.",
            paste(sprintf("'%s()' is %s, not R's own", foreign,
                          vapply(homes, `[[`, "", "where")), collapse = " and "),
            if (one) "it" else "them", if (one) "it" else "them",
            paste(unique(vapply(homes, `[[`, "", "remedy")), collapse = ", "),
            if (one) "it is" else "they are"),
    class = c("quorvex_generator_warning", "quorvex_warning"), arg = paste0(foreign[1], "()"),
    functions = foreign))
  invisible(foreign)
}

# The names of the walk's generators, "sample" and "runif", that R finds
# from the global environment and that are not base R's.
foreign_generators <- function() {
  own <- list(sample = base::sample, runif = stats::runif)
  found <- lapply(names(own), function(name)
    get(name, envir = globalenv(), mode = "function"))
  names(own)[!mapply(identical, found, own)]
}

# The native walk turns what 'sample()' and 'runif()' return into move
# numbers and uniforms; a result that is not numbers at all fails that
# conversion in its own words ("not compatible with requested type"), said
# again here in the terms of the functions that returned it.
in_generator_terms <- function(expr) {
  tryCatch(expr, "Rcpp::not_compatible" = function(e) {
    foreign <- foreign_generators()
    if (length(foreign) == 0) foreign <- c("sample", "runif")
    fail(paste0("%s returned something other than numbers: the walk needs move numbers from ",
                "'sample()' and uniforms from 'runif()', as R's own functions give them; remove %s (%s)"),
         paste(sprintf("'%s()'", foreign), collapse = " or "),
         if (length(foreign) == 1) "it" else "them",
         paste(unique(vapply(foreign, function(f) generator_home(f)$remedy, "")), collapse = ", "),
         class = "quorvex_generator_error")
  })
}

# Where a function of this name is first found from the global environment
# and how to take it away: defined in the global environment (rm()), or
# in an attached package or environment ahead of base R (detach()).
generator_home <- function(name) {
  env <- globalenv()
  while (!exists(name, envir = env, mode = "function", inherits = FALSE))
    env <- parent.env(env)
  if (identical(env, globalenv()))
    return(list(where = "defined in the global environment",
                remedy = sprintf("rm(%s)", name)))
  label <- attr(env, "name")
  if (is.null(label) || !nzchar(label)) label <- environmentName(env)
  list(where = sprintf("from %s", label),
       remedy = sprintf("detach(\"%s\")", label))
}

# The walk's generators for chains run through the future framework. Under
# the sequential plan the chains run in this session and draw through the
# workspace's 'sample()' and 'runif()' one chain after the other. The
# workers of any other plan cannot do the same: a separate R session
# (multisession, cluster) has base R's own functions, and a forked one
# (multicore) a copy whose state no chain passes to the next, so the same
# seed would give another answer. A generator that is not base R's is
# therefore refused under such a plan, saying why; under the sequential
# plan it is named by warn_workspace_generators().
check_generators_plan <- function() {
  foreign <- warn_workspace_generators()
  if (length(foreign) == 0) return(invisible(foreign))
  strategy <- future::plan("next")
  if (inherits(strategy, "sequential")) return(invisible(foreign))
  kind <- setdiff(class(strategy), c("FutureStrategy", "future", "function", "tweaked",
                                     "uniprocess", "multiprocess"))
  fail(paste0("the chains would run under the future plan \"%s\", whose workers cannot draw ",
              "through the %s of this session the way the sequential plan does (a separate ",
              "session has base R's own, a forked one a copy that no chain passes on to the ",
              "next), so the same seed would give another result: run the test under ",
              "future::plan(\"sequential\") to use %s, or remove %s (%s)"),
       if (length(kind)) kind[1] else class(strategy)[1],
       paste(sprintf("'%s()'", foreign), collapse = " and "),
       if (length(foreign) == 1) "it" else "them", if (length(foreign) == 1) "it" else "them",
       paste(unique(vapply(foreign, function(f) generator_home(f)$remedy, "")), collapse = ", "),
       class = "quorvex_plan_error")
}
