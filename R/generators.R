# The walk draws its move numbers and uniforms through the sample() and
# runif() that R finds from the global environment, so that a user can put
# another generator in their place; one defined there by accident would
# change every result silently.

warn_workspace_generators <- function() {
  own <- list(sample = base::sample, runif = stats::runif)
  for (name in names(own)) {
    found <- get0(name, envir = globalenv(), mode = "function")
    if (!identical(found, own[[name]]))
      warning(sprintf(paste0(
        "the walk draws through '%s' found from the global environment, which ",
        "is not base R's: remove it (rm(%s)) unless you mean the walk to use it"),
        name, name), call. = FALSE)
  }
}
