#' Errors and warnings of quorvex
#'
#' Every error the package raises is a condition of class
#' \code{"quorvex_error"} (then \code{"error"}, \code{"condition"}), every
#' warning one of class \code{"quorvex_warning"} (then \code{"warning"},
#' \code{"condition"}) and every message one of class
#' \code{"quorvex_message"}, most with a subclass of their own naming what
#' happened, so that a caller can catch one kind apart from the others.
#'
#' Warnings:
#' \describe{
#'   \item{\code{"quorvex_mixing_warning"}}{the walk may not have mixed:
#'     the R-hat of the statistic is above 1.01 or the p-value rests on
#'     fewer than 400 effective tables (fields \code{rhat}, \code{ess} and
#'     \code{limit}, the two thresholds);}
#'   \item{\code{"quorvex_floor_warning"}}{no sampled table reached the
#'     observed statistic, so the p-value is the smallest the sample can
#'     give, \eqn{1 / (1 + B)} (fields \code{p.value}, \code{B});}
#'   \item{\code{"quorvex_stuck_warning"}}{the walk visited only a handful
#'     of tables, or no chain left its first table (fields
#'     \code{distinct}, \code{stored});}
#'   \item{\code{"quorvex_span_warning"}}{the user's moves cannot reach
#'     every table with the model's margins;}
#'   \item{\code{"quorvex_unchecked_warning"}}{moves and expected counts
#'     were given with no model to check them by;}
#'   \item{\code{"quorvex_expected_warning"}}{the user's expected counts
#'     lack the observed margins, sufficient statistics or total;}
#'   \item{\code{"quorvex_fit_warning"}}{the maximum-likelihood fit lies on
#'     the boundary (field \code{cells}, the cells no table with the
#'     observed sufficient statistics fills, fitted 0), or the fitted
#'     counts did not converge (fields \code{limit}, the accuracy asked
#'     for, and \code{size}, the largest difference of a fitted
#'     sufficient statistic from the observed one);}
#'   \item{\code{"quorvex_generator_warning"}}{the walk draws through a
#'     \code{sample} or \code{runif} that is not base R's (field
#'     \code{functions});}
#'   \item{\code{"quorvex_cache_warning"}}{a cached Markov basis was not a
#'     basis of the model and was removed, or one could not be written to
#'     the cache;}
#'   \item{\code{"quorvex_dropped_warning"}}{cases with \code{NA} in a
#'     factor were left out of the table;}
#'   \item{\code{"quorvex_ignored_warning"}}{a formula with no left side
#'     counts rows, so a column of counts in the data was ignored.}
#' }
#' Errors (besides plain \code{"quorvex_error"}s of bad arguments):
#' \describe{
#'   \item{\code{"quorvex_exact_limit_error"}}{\code{method = "exact"} on
#'     more tables than \code{exact_limit}, or on tables that cannot be
#'     counted within its work (fields \code{limit} and \code{size}, the
#'     tables found so far); for \code{exact_lbl_test} a stratum's fiber
#'     over \code{exact_limit}, for \code{exact_logistic_test} more
#'     partial sums than \code{max_states} (\code{size} the sums found);}
#'   \item{\code{"quorvex_basis_size_error"}}{a built-in Markov basis,
#'     or the dense form of a sparse design, would take more memory than
#'     \code{options(quorvex.basis_limit)} (fields \code{size}, the bytes
#'     it would take, and \code{limit});}
#'   \item{\code{"quorvex_basis_error"}}{a basis from 4ti2 cannot be a
#'     Markov basis of the model (a move that is all zeros, not primitive
#'     or changes the margins, too many moves, too low a rank), and was
#'     kept nowhere;}
#'   \item{\code{"quorvex_4ti2_error"}}{any failure of 4ti2: a failed run,
#'     output that is no matrix of moves, and the two below; under
#'     \code{basis = "auto"} the test walks with a lattice basis instead;}
#'   \item{\code{"quorvex_4ti2_size_error"}}{4ti2 would need more memory
#'     than \code{options(quorvex.markov_memory)} (fields \code{size} and
#'     \code{limit}, in bytes), refused before it runs;}
#'   \item{\code{"quorvex_timeout_error"}}{4ti2 was stopped at its time
#'     limit (field \code{limit}, in seconds);}
#'   \item{\code{"quorvex_plan_error"}}{a \code{sample} or \code{runif}
#'     of the workspace would drive chains on workers of a future plan,
#'     which cannot draw through it, or the plan's workers cannot load a
#'     package the runs need (field \code{package});}
#'   \item{\code{"quorvex_generator_error"}}{such a \code{sample} or
#'     \code{runif} returned something other than numbers;}
#'   \item{\code{"quorvex_base_measure_error"}}{a design alone does not
#'     name the base measure of its test (allele counts of genotypes: use
#'     \code{\link{hwe_test}}, or give \code{weights}).}
#' }
#' Messages: \code{"quorvex_4ti2_message"} (4ti2 starts on a model, or
#' failed and the lattice walk takes its place),
#' \code{"quorvex_cache_message"} (a basis comes from the cache on disk),
#' \code{"quorvex_fiber_message"} (a sampled test forced on a fiber of a
#' few tables gives their exact p-value) and
#' \code{"quorvex_residuals_message"} (the adjusted residuals asked for
#' were not computed).
#'
#' Every error and warning of the package has the field \code{arg}: the
#' first argument or option its message names in single quotes
#' (\code{NA} when it names none). Errors of a limit carry \code{limit}
#' and \code{size} where the message gives them: a total of counts over
#' the integer range (\code{size} the total), more chains than \code{B},
#' more memory than is free (in bytes). The message says what to change.
#'
#' A failure inside the native code comes back as the C++ exception's
#' class followed by \code{"C++Error"}, \code{"error"} and
#' \code{"condition"}; an error of a function the walk calls as
#' \code{"Rcpp::eval_error"}.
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
#' # and its fields say what was wrong
#' e <- tryCatch(exact_gof_test(x, B = 2, chains = 4, method = "walk"),
#'               quorvex_error = function(e) e)
#' str(e[c("arg", "size", "limit")])
#' @name quorvex_conditions
NULL
