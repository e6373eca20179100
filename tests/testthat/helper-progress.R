# The updates a run reports, inside the user's own progressr::with_progress():
# a list of (amount, message), one per update of a positive amount.
progress_updates <- function(expr) {
  got <- list()
  progressr::with_progress(withCallingHandlers(expr, progression = function(p)
    if (identical(p$type, "update") && p$amount > 0)
      got[[length(got) + 1]] <<- list(amount = p$amount, message = p$message)),
    handlers = progressr::handler_void(), enable = TRUE)
  got
}
