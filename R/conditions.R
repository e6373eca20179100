#' Errors and warnings of quorvex
#'
#' Every error the package raises is a condition of class
#' \code{"quorvex_error"} (then \code{"error"}, \code{"condition"}), and
#' every warning one of class \code{"quorvex_warning"}, with a subclass of
#' its own naming what happened, so that a caller can catch one kind
#' apart from the others:
#' \describe{
#'   \item{\code{"quorvex_mixing_warning"}}{the walk may not have mixed:
#'     the R-hat of the statistic is above 1.01 or the p-value rests on
#'     fewer than 400 effective tables;}
#'   \item{\code{"quorvex_floor_warning"}}{no sampled table reached the
#'     observed statistic, so the p-value is the smallest the sample can
#'     give, \eqn{1 / (1 + B)};}
#'   \item{\code{"quorvex_stuck_warning"}}{the walk along the user's moves
#'     visited only a handful of tables;}
#'   \item{\code{"quorvex_span_warning"}}{the user's moves cannot reach
#'     every table with the model's margins;}
#'   \item{\code{"quorvex_unchecked_warning"}}{moves and expected counts
#'     were given with no model to check them by;}
#'   \item{\code{"quorvex_expected_warning"}}{the user's expected counts
#'     lack the observed margins or total;}
#'   \item{\code{"quorvex_fit_warning"}}{the fitted counts of the model did
#'     not settle (zeros of the table on the boundary of the fit);}
#'   \item{\code{"quorvex_generator_warning"}}{the walk draws through a
#'     \code{sample} or \code{runif} that is not base R's.}
#' }
#' An error of class \code{"quorvex_base_measure_error"} says that a design
#' alone does not name the base measure of its test (allele counts of
#' genotypes: use \code{\link{hwe_test}}, or give \code{weights}).
#' The messages say what to change. A failure inside the native code comes
#' back as the C++ exception's class followed by \code{"C++Error"},
#' \code{"error"} and \code{"condition"}; an error of a function the walk
#' calls as \code{"Rcpp::eval_error"}.
#'
#' @examples
#' x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
#' # a run too short to resolve its p-value: keep the result, note the floor
#' set.seed(1)
#' res <- withCallingHandlers(
#'   exact_gof_test(x, B = 50),
#'   quorvex_floor_warning = function(w) {
#'     message("p-value at its floor: ", conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   })
#' res$p.value
#' # errors: bad input is a "quorvex_error"
#' tryCatch(exact_gof_test(x, B = 0), quorvex_error = conditionMessage)
#' @name quorvex_conditions
NULL
