# The call frame's conversion of an argument to the type its worker takes
# ("CountMatrix": an integer or double matrix as it is, any other storage
# made double), written as rules: which storage types it accepts, what it refuses with
# and in which order. The frame's tests and the fuzzer's oracle
# (tools/fuzz/oracle.R) both predict refusals from these rules; the types
# of each routine's arguments are quorvex:::native_routines.

convertible_storage <- c("logical", "integer", "double", "complex", "raw")

not_compatible <- c("Rcpp::not_compatible", "not compatible with requested type")
not_single <- c("Rcpp::not_compatible", "expecting a single value")
not_a_matrix <- c("Rcpp::not_a_matrix", "not a matrix")

# The refusal (first class, message) of `x` converted to `type`, or NULL.
# Stage "storage" comes before the host coerces: a scalar's length, then
# the storage type. Stage "shape" comes after: a matrix needs a two-entry
# "dim".
conversion_refusal <- function(type, x, stage = c("storage", "shape")) {
  stage <- match.arg(stage)
  if (stage == "storage") {
    if (type %in% c("double", "int") && length(x) != 1L) return(not_single)
    if (!typeof(x) %in% convertible_storage) return(not_compatible)
  } else if (type %in% c("NumericMatrix", "IntegerMatrix", "CountMatrix") &&
             length(dim(x)) != 2L) {
    return(not_a_matrix)
  }
  NULL
}

# Whether the host's coercion of `x` to `type` warns (a fraction or an
# out-of-range number made integer, an imaginary part dropped).
conversion_warns <- function(type, x) {
  if (!is.null(conversion_refusal(type, x, "storage"))) return(FALSE)
  # a matrix of counts keeps integer storage and makes anything else double
  if (type == "CountMatrix") type <- if (is.integer(x)) "IntegerMatrix" else "NumericMatrix"
  mode <- if (type %in% c("NumericMatrix", "NumericVector", "double")) "double" else "integer"
  warned <- FALSE
  withCallingHandlers(as.vector(x, mode), warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  warned
}

# The refusal a call with arguments `args` of types `types` ends in: the
# arguments are converted from the last to the first, each through both
# stages. NULL when every argument converts; NA when `warnings_fail` (a
# coercion warning ends the call, as under options(warn = 2)) and such a
# warning may come first.
call_refusal <- function(types, args, warnings_fail = FALSE) {
  for (k in rev(seq_along(types))) {
    r <- conversion_refusal(types[[k]], args[[k]], "storage")
    if (!is.null(r)) return(r)
    if (warnings_fail && conversion_warns(types[[k]], args[[k]])) return(NA)
    r <- conversion_refusal(types[[k]], args[[k]], "shape")
    if (!is.null(r)) return(r)
  }
  NULL
}
