# Progress of long runs. Chains report through progressr, whose progress
# conditions the future framework relays from every worker as they come;
# how they are shown (a text bar, cli, a beep, nothing) is the user's
# choice of progressr::handlers(). Without progressr, runs in this process
# show a cli bar.

#' Progress of the exact test and the walk
#'
#' Long runs of \code{\link{exact_gof_test}} and \code{\link{walk_tables}}
#' report their progress: every chain of the walk, from whichever worker
#' of the \pkg{future} plan runs it, and the draws of the direct sampler.
#' Progress is on in interactive sessions and off otherwise (and under
#' \command{R CMD check}); \code{options(quorvex.progress = TRUE)} turns it
#' on anywhere, \code{options(quorvex.progress = FALSE)} off.
#'
#' Progress goes through \pkg{progressr} when it is installed, so it is
#' shown by the handlers the user has chosen with
#' \code{progressr::handlers()} (a text bar by default; \code{"cli"},
#' \code{"progress"}, \code{"beepr"} and others as progressr offers). A call
#' inside \code{progressr::with_progress()}, or with handlers made global
#' by \code{progressr::handlers(global = TRUE)}, reports to those; any other
#' call shows its own progress with the chosen handlers, and
#' \code{progressr::without_progress()} silences it. Without
#' \pkg{progressr}, runs in the session's own process show a \pkg{cli}
#' bar, and chains run by workers of a future plan show none. Progress
#' takes no random numbers: the same seed gives the same result with and
#' without it.
#'
#' @examples
#' x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
#' # in an interactive session: the progress of all four chains in one bar
#' # of the handler chosen
#' if (requireNamespace("progressr", quietly = TRUE)) {
#'   set.seed(1)
#'   progressr::with_progress(res <- exact_gof_test(x, B = 4000, method = "walk"),
#'                            handlers = progressr::handler_txtprogressbar())
#' }
#' # no progress for a run, whatever the session
#' old <- options(quorvex.progress = FALSE)
#' set.seed(1)
#' res <- exact_gof_test(x, B = 4000, method = "walk")
#' options(old)
#' @name quorvex_progress
NULL

# Whether to report progress: what options(quorvex.progress) says, and
# when it says nothing, in interactive sessions outside R CMD check.
progress_wanted <- function() {
  opt <- getOption("quorvex.progress")
  if (!is.null(opt)) return(isTRUE(opt))
  interactive() && !nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_"))
}

# Runs `fun(report)`, `report` a function of the number of steps made (and
# an optional message) or NULL when progress is off, for a run of `total`
# steps. With progressr, `report` is a progressor that can be sent to
# workers; inside the user's own with_progress() or without_progress(), or
# with global handlers, it reports to those, and otherwise the run is
# wrapped in with_progress() with the user's handlers.
# With `remote`, the report is to be sent to workers, which only
# progressr's can serve.
with_progress_report <- function(total, label, fun, remote = FALSE) {
  if (!progress_wanted() || total <= 0) return(fun(NULL))
  if (!requireNamespace("progressr", quietly = TRUE))
    return(fun(if (!remote) cli_report(total, label)))
  run <- function() fun(progressr_report(progressr::progressor(steps = total), label))
  if (isTRUE(progressr::handlers(global = NA)) || in_progressr_scope()) return(run())
  progressr::with_progress(run(), enable = TRUE)
}

# A report through the progressor `p`, made here so that what it carries to
# a worker is the progressor and the label alone.
progressr_report <- function(p, label) {
  force(p)
  force(label)
  function(n, message = label) p(message = message, amount = n)
}

# Whether the call runs inside progressr's with_progress() or
# without_progress(), which take the progress of everything they run.
in_progressr_scope <- function() {
  scopes <- list(progressr::with_progress, progressr::without_progress)
  frames <- sys.nframe() - 1L
  for (i in seq_len(max(0L, frames))) {
    f <- sys.function(i)
    if (any(vapply(scopes, identical, logical(1), f))) return(TRUE)
  }
  FALSE
}

# A cli bar of `total` steps in this process, shown once the run has taken
# a couple of seconds (cli's default); nothing when cli is missing.
cli_report <- function(total, label, envir = parent.frame()) {
  if (!requireNamespace("cli", quietly = TRUE)) return(NULL)
  id <- cli::cli_progress_bar(label, total = total, .envir = envir)
  function(n, message = label) cli::cli_progress_update(inc = n, id = id, .envir = envir)
}

# A ticker of steps made for walk_segments() and the direct sampler from a
# report (or NULL): told of every n steps.
progress_ticker <- function(report, message = NULL) {
  if (is.null(report)) return(function(n) NULL)
  if (is.null(message)) function(n) report(n) else function(n) report(n, message)
}
