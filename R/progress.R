# Progress bars for long runs.

# A ticker for a run of `total` proposals: a progress bar in interactive
# sessions, shown once the run has taken a couple of seconds (cli's
# default), unless options(quorvex.progress = FALSE). The bar lives as long
# as the frame `envir`.
progress_ticker <- function(total, label, envir = parent.frame()) {
  if (!interactive() || !isTRUE(getOption("quorvex.progress", TRUE)) ||
      !requireNamespace("cli", quietly = TRUE))
    return(function(n) NULL)
  id <- cli::cli_progress_bar(label, total = total, .envir = envir)
  function(n) cli::cli_progress_update(inc = n, id = id, .envir = envir)
}
