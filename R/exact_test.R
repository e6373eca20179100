#' Exact conditional goodness-of-fit test
#'
#' Tests a log-linear model for a contingency table by the conditional
#' distribution of a goodness-of-fit statistic given the model's
#' sufficient statistics, sampled directly where the model allows it and
#' otherwise by several chains of a walk over the tables with the same
#' sufficient statistics: heat-bath draws along whole lines of moves by
#' default, or the Metropolis walk of \code{\link{walk_tables}}.
#'
#' The model is named as \code{\link{loglin}} names it, by its margins
#' (\code{margins = list(c(1, 2), c(1, 3), c(2, 3))}, by dimension numbers
#' or names), or as \code{MASS::loglm} does, by a formula
#' (\code{~ Admit * Gender + Admit * Dept + Gender * Dept} with a table as
#' \code{data}, or \code{Freq ~ Hair + Eye} with a data frame of counts),
#' or by a \code{MASS::loglm} fit. A factor in no margin stays in the table
#' and is uniform under the model, as in \code{loglin}; to test a table
#' summed over a factor, sum it first (\code{\link{margin.table}}). Two
#' factors \code{exact_gof_test(x, y)} are tested for independence, as
#' \code{\link{chisq.test}} tests them.
#' The expected counts are then the model's fitted counts
#' (\code{loglin(fit = TRUE)}) and the moves a Markov basis of the model
#' (\code{\link{markov_basis}}: built in for decomposable models such as
#' independence and conditional independence, from 4ti2 for the others).
#' A two-way table with no model named is tested for independence; for
#' more factors the model must be named.
#'
#' Expected counts or moves given with a model are checked against it:
#' every move must keep the model's margins (an error names the first that
#' does not), and expected counts without the observed margins give a
#' warning. All-zero and repeated moves (a move and its negation count as
#' one) are dropped. Expected counts and moves given without a model
#' cannot be checked, which gives a warning. The negated moves are added,
#' as \code{walk_tables} does by default. Moves given are always walked
#' along: with a model that could be sampled directly, \code{method =
#' "auto"} then runs the walk, and \code{method = "direct"} with
#' \code{moves} is an error.
#'
#' \strong{Exact p-values.} With \code{method = "exact"} every table with
#' the observed margins is formed (in native code, cell by cell with bounds
#' from the margins) and weighted by its conditional probability, which is
#' proportional to \eqn{1 / \prod x!}; the p-value is the total probability
#' of the tables whose statistic is at least the observed one (with the
#' same tolerance for ties as the sampled test), with no Monte Carlo error.
#' The tables are counted first: a fiber of more than \code{exact_limit}
#' tables is refused with that bound. \code{method = "auto"} takes the
#' exact answer whenever the fiber is within the limit, and samples
#' otherwise; the method text then says "exact, N tables". Before any
#' count, bounds on the number of tables read from the margins (for
#' two-way and decomposable models) settle most choices at once: a fiber
#' certainly larger than the limit is sampled (or refused by
#' \code{"exact"}) without being counted, and where the bounds leave the
#' choice open, \code{"auto"} counts the fiber of a decomposable model only
#' within a small share of the work of the \code{B} tables it would draw,
#' and samples when that does not settle it.
#'
#' A two-way table under independence (with or without structural zeros)
#' is settled without forming its tables: by a network over its columns,
#' whose nodes are the row sums that remain after each column (rows that
#' the rest of the table cannot tell apart merged), the paths into a node
#' with the same value of the statistic so far merged (within the tie
#' tolerance), and whole sub-networks counted or dropped at once when
#' bounds on what the remaining columns can add show that every
#' completion, or none, reaches the observed value. Its fiber is counted
#' by a memoised recursion over the same nodes, at the cost of the nodes,
#' not the tables; there \code{exact_limit} bounds the work of the
#' network, not the tables: every fill of a column it tries and every value
#' of the statistic it forms (a past value carried into a node, or judged
#' against the law of what the last columns add), 32 of them to a unit of
#' \code{exact_limit}. What it holds at once (its nodes and their values,
#' the bounds of its nodes, the laws of their completions) is at most 160
#' MB whatever the limit. A fiber whose network needs more work or more
#' memory is refused by \code{"exact"} with its size, and sampled by
#' \code{"auto"}.
#' Past \eqn{10^4} tables, the law of the statistic (the result's
#' \code{law}) is not formed with the p-value: \code{summary()} and
#' \code{plot()} walk it in full when they need it (\code{summary(res)$law}),
#' unless it takes more than \eqn{10^7} values.
#'
#' A three-way table under no three-way interaction (margins [12], [13],
#' [23]) or under conditional independence of two factors given the third
#' ([13], [23] and its like) is settled by a network over its layers along
#' one axis (the one whose layers have the fewest cells, or the factor the
#' others are independent given): each layer is a two-way table with its
#' row and column sums fixed, a node is what remains of the margin the
#' layers share after some of them (under conditional independence the
#' layers are independent, and the law of the statistic is the
#' convolution of theirs), and the paths into a node with the same value
#' so far are merged as above. Its count is a memoised recursion over the
#' same nodes; with a shared margin the network counts the fiber as it
#' settles it, and no count runs before it. The p-value is found where
#' the two halves of the network meet: the values so far, carried forward
#' to the middle layer, each against the law of what the other half adds
#' (its upper tail, by a binary search; the values that reach the middle meet it as they arrive
#' and are not held). There \code{exact_limit} bounds the work of the
#' network, its count included, in two ways at once: its memory, where a
#' value of the statistic held at a node (16 bytes, after merging) counts
#' one and a node of the network the values its bytes would hold (10 for a
#' layer of 4 x 4 cells), so that the test holds a few times
#' \code{16 * exact_limit} bytes at most; and its time, where 8 steps (a
#' fill of a layer tried, or a value carried along one) count one, about
#' the cost of enumerating one small table. A fiber is refused (or sampled
#' by \code{"auto"}) only when its network is over the limit. Under
#' \code{"auto"} a model with no direct sampler (no three-way interaction),
#' whose sampled test is a walk that may first need a Markov basis from
#' 4ti2, is settled by the network whenever its work is within
#' \code{exact_limit}; one drawn directly (conditional independence) keeps
#' the share of the sampled test's work described above. Structural
#' zeros go through the network as cells held at 0; a model with a base
#' measure is enumerated. The law is formed with the p-value for fibers
#' of up to \eqn{10^7} tables.
#'
#' A sampled test
#' forced on a fiber of a handful of tables names the exact p-value in a
#' message. \code{statistic = "probability"} orders the tables by their
#' conditional probability, the least probable the most extreme, as
#' \code{\link{fisher.test}} does; its value is \eqn{\sum \log x!}, minus
#' the log of the table's weight.
#'
#' \strong{Structural zeros and designs.} Cells that cannot hold counts
#' are given by \code{zeros} (or by \code{start} as in \code{loglin}, 0 at
#' those cells); they are left out of the configuration matrix, the fitted
#' counts (\code{loglin(start = )}), the Markov basis (the moves of the
#' model on the other cells: built in where those cells form a full table
#' of fewer levels, from 4ti2 otherwise) and the sampled tables, which keep
#' them at 0. A model that is not a hierarchical model of the full table
#' (symmetry, quasi-symmetry, quasi-independence: \code{\link{symmetry}},
#' or any model whose sufficient statistics are linear in the cells) is
#' given by its design \code{A}: the tables sampled are those with the
#' observed \code{A \%*\% as.vector(x)}, the fitted counts the maximum
#' likelihood ones of the Poisson log-linear model with model matrix
#' \code{t(A)}, the moves a Markov basis of \code{A} from 4ti2 (built in
#' for a design that splits the cells into groups, as symmetry does). The design
#' of a hierarchical model is \code{\link{config_matrix}(x, margins)}, and
#' gives the test of those margins. Such models are sampled by the walk.
#'
#' \strong{Base measures.} A table's conditional law given the model's
#' sufficient statistics is proportional to \eqn{\prod w^x / x!}, the
#' law of a Poisson log-linear model whose cells carry the offset
#' \eqn{\log w}. Every model of a table named by margins, a formula or a
#' design has \eqn{w = 1} unless \code{weights} (\eqn{\log w}) or an
#' unequal \code{start} gives another; a vector of counts tested against
#' probabilities \eqn{p} has \eqn{w = p} (\code{\link{multinomial_test}}),
#' Hardy-Weinberg equilibrium \eqn{w = 2} at the heterozygotes
#' (\code{\link{hwe_test}}). A base measure reaches the fitted counts (the
#' offset of \code{loglin(start = )} and \code{glm(offset = )}), the
#' probabilities of the exact method, the probability statistic
#' (\eqn{\sum \log x! - \sum x \log w}) and the walks: the line walk's
#' heat-bath draw and the Metropolis walk's acceptance ratio (\eqn{\prod
#' w^{y - x} x! / y!}) take the weights, in native routines of their own
#' (the walks without weights are unchanged); the degrees of freedom are
#' those of the model. Weights that the sufficient statistics absorb
#' (\eqn{\log w = A^T b}, such as a product \eqn{w_{ij} = u_i v_j} under
#' independence) change nothing and are dropped, so such a test is the
#' unweighted one to the bit, direct sampling included; other weights have
#' no direct sampler. A design alone does not say which base measure is
#' meant: one that counts a cell more than once (an entry above 1, as the
#' allele counts of genotypes do) is refused unless \code{weights} names
#' it.
#'
#' \strong{Degrees of freedom} of the asymptotic p-value count only the
#' cells the model can fill: a structural zero, or a cell in a row, column
#' or margin cell whose observed total is 0 (a sufficient statistic that is
#' 0, for a design), is 0 in every table the test samples and is left out,
#' with the parameters that only such cells carry (Bishop, Fienberg and
#' Holland 1975, chapters 3 and 5). The df are the cells that can be filled less the
#' rank of the configuration matrix on them: for a hierarchical model on a
#' full table, cells less one less one product of (levels - 1) per term;
#' for a design, cells less the rank of \code{A}, less the structural zeros.
#'
#' \strong{Beside \code{MASS::loglm}.} The statistics are those of
#' \code{loglm} for the same model, and the df differ only where the table
#' has cells that no table with its margins can fill, which \code{loglm}
#' counts: \code{~ Class * Age + Class * Sex * Survived} on \code{Titanic}
#' has 9 df here and 12 in \code{loglm}, since the crew had no children
#' (4 cells held at 0 by the Class by Age margin, less the one parameter
#' only they carry); independence in \code{crimtab} (42 x 22, 4 empty rows
#' and 2 empty columns) has \eqn{37 \times 19 = 703}{37 x 19 = 703} df
#' here and \eqn{41 \times 21 = 861}{41 x 21 = 861} in \code{loglm}, whose
#' Pearson statistic there is \code{NaN} (0 / 0 in the empty rows). The
#' statistics can differ in the fourth or fifth digit for a model without a
#' closed-form fit: the fitted counts here are the maximum-likelihood ones
#' to the fit's stated accuracy, while \code{loglm} stops its iterative
#' fit at a loose default tolerance (\code{eps = 0.1}). For \code{esoph}
#' as a four-way table (age, alcohol, tobacco, case or control) under
#' \code{~ agegp * alcgp * tobgp + (agegp + alcgp + tobgp) * status},
#' \code{loglm} gives G-squared 82.33698 on 84 df and this test 82.33687
#' on 76 df; \code{loglm(..., eps = 1e-10)} gives 82.33687 too.
#'
#' \strong{Sampling.} With \code{method = "auto"} (the default) tables of
#' a decomposable model (independence, conditional independence, mutual
#' independence, chains and stars of margins, any model whose margins are
#' the cliques of a decomposable graph, with factors in no margin allowed)
#' are drawn directly and independently from their conditional law, with
#' no burn-in and no Markov basis: a sequence of draws of independence
#' within strata (the law \code{\link{r2dtable}} draws from) along a
#' perfect ordering of the margins; every other model is sampled by the
#' walk. \code{"walk"} forces
#' the walk, \code{"direct"} refuses a model without a direct sampler. The
#' walk runs \code{chains} chains of \code{ceiling(B / chains)} stored
#' tables each (\code{chains} must not exceed \code{B}, and a test whose
#' stored statistics and tables would not fit in the free memory is refused
#' before it starts). Each chain starts from an independent draw of the
#' conditional law where a direct sampler exists, and otherwise from the
#' observed table, and makes its own \code{burn} proposals before storing
#' anything. The default burn-in of chains that start from the observed
#' table is that of the kernel (below; for the Metropolis walk it grows
#' with the table, \code{1000 + cells * total / 5} proposals), and is 0 for
#' chains that start from an independent draw, which are stationary from
#' their first step. Chain \eqn{i} draws from the stream that
#' \code{future.apply::future_lapply(..., future.seed = TRUE)} would give
#' element \eqn{i}, here or on the workers of the future plan, so a
#' \code{future::plan(multisession)} set by the user runs them on several
#' cores with the same result; the package never sets a plan.
#'
#' \strong{Moves and kernels.} With \code{basis = "auto"} (the default) the
#' walk uses a Markov basis that is at hand, built in (decomposable models)
#' or already computed in the session, or one that 4ti2 computes within its
#' time limit (\code{getOption("quorvex.markov_timeout")}); when 4ti2 is not
#' installed, runs out of time, or the model has more than 24 degrees of
#' freedom (no three-way interaction in 3 x 3 x 6 takes 4ti2 half a minute,
#' in 4 x 4 x 4 more than 40 minutes), it uses the lattice walk instead. The
#' result's \code{method} and \code{basis} say which. \code{"markov"} insists
#' on a Markov basis, \code{"lattice"} on the lattice walk; with
#' \code{moves} given, \code{"lattice"} combines them as below.
#'
#' The lattice walk needs no Markov basis, only a set of moves that
#' generates the lattice of all integer differences of tables with the same
#' margins. The package builds one in closed form for every hierarchical
#' model: for each interaction the model leaves out, products of differences
#' of two levels over its factors (the basic moves of no three-way
#' interaction, 216 of them in 4 x 4 x 4), or, when those would be too many,
#' a lattice basis of as many moves as the degrees of freedom (it spans the
#' same lattice as 4ti2's \code{zbasis}). Such moves alone do not connect
#' the tables of a fiber (Diaconis and Sturmfels 1998), so each proposal
#' takes a random integer combination of them: \eqn{k} moves drawn
#' uniformly with replacement, \eqn{k = 1, 2, \ldots} with probabilities
#' \eqn{1/2, 1/4, \ldots}, each times \eqn{\pm a}, \eqn{a = 1, 2, \ldots}
#' with probabilities \eqn{1/2, 1/4, \ldots} and either sign. Every lattice
#' vector, and so every difference of two tables of the fiber, is such a
#' combination with positive probability, so the chain can go from any
#' table of the fiber to any other in one step: it is irreducible on every
#' fiber, whatever the margins (the idea of Bunea and Besag 2000 for
#' \eqn{I \times J \times K}{I x J x K} tables, and of Hara, Aoki and
#' Takemura for running chains without a Markov basis).
#'
#' With \code{kernel = "line"} (the default) each proposal looks at the
#' whole line of tables \eqn{x + c m}, \eqn{c} an integer, through the
#' present table \eqn{x} in the direction \eqn{m} of a move (or of a random
#' combination of lattice moves), and draws the next table from the target
#' law restricted to that line, weights \eqn{1 / \prod_k (x_k + c m_k)!}
#' over the \eqn{c} that leave no cell negative. These weights are
#' log-concave in \eqn{c}, so the draw starts from their mode and needs only
#' the values near it. This is a heat-bath (Gibbs) update: the line through
#' \eqn{x} is the line through every table on it, so each update leaves
#' the conditional law \eqn{\propto 1 / \prod x!} of the fiber invariant
#' and is reversible for it, and so is their mixture over directions drawn
#' independently of the table. The walk crosses the line of a large count
#' in one step, so its default \code{thin}, \code{max(10, 2 * min(cells,
#' moves))} (\code{max(10, 2 * cells)} for the lattice walk), and
#' burn-in, \code{max(1000, 100 * thin)}, do not grow with the total; the
#' one-line fiber of a \eqn{2 \times 2 \times 2}{2 x 2 x 2} table is drawn
#' exactly at every step. \code{kernel = "metropolis"} runs the walk of
#' \code{\link{walk_tables}} with a Markov basis (steps of one move, with its
#' defaults), or steps of \eqn{\pm 1} along random combinations for the
#' lattice walk. The line walk draws from R's generator itself
#' (\code{unif_rand}), not through \code{sample} and \code{runif}.
#'
#' \strong{The p-value} is \eqn{(1 + k) / (1 + B)}, where \eqn{k} of the
#' \eqn{B} stored tables of all chains have a statistic at least the
#' observed one (less a relative tolerance of \eqn{10^{-7}} for ties; for
#' \code{statistic = "probability"}, the tables at most \eqn{1 + 10^{-7}}
#' times as likely as the observed one, as \code{\link{fisher.test}} judges
#' ties), as \code{\link{chisq.test}} computes its simulated p-value: it is
#' never 0. Its standard error comes from the effective sample size
#' of the indicator of those tables, which accounts for the walk's
#' autocorrelation and is combined over chains; for direct sampling it is
#' binomial. When no stored table reaches the observed statistic the
#' p-value is the smallest the sample can give, \eqn{1 / (1 + B)}, and its
#' error the binomial one, a lower bound for a walk; a warning says so. The
#' rank-normalised split-\eqn{\hat{R}} of the statistic's trace compares
#' the chains. A warning says what to increase when \eqn{\hat{R}} exceeds
#' 1.01, the effective sample size is below 400, either cannot be estimated
#' (chains of fewer than 4 tables, or one value of the statistic on every
#' stored table), no chain left its first table, the user's moves visit
#' only a handful of tables, or no sampled table reaches the observed
#' statistic. Only a walk whose moves are a Markov basis and lead nowhere
#' from the observed table (the only table with its margins, p = 1
#' exactly) says nothing about diagnostics it cannot estimate.
#'
#' \strong{Infinite statistics.} The Cressie-Read statistic at
#' \eqn{\lambda = -1} (and within \eqn{2^{-26}} of it) is \code{Inf} for a
#' table with a zero count where a positive one is expected. Such a value
#' is a value: a sampled \code{Inf} is at least any observed statistic, and
#' an observed \code{Inf} is reached only by sampled tables whose statistic
#' is \code{Inf} too. R-hat is computed from ranks, with \code{Inf} as the
#' largest; plots draw infinite values at the edge of the finite range,
#' with a note. An exponent for which \eqn{(x / e)^\lambda} could overflow
#' the doubles on some table with the observed margins is refused, with the
#' range of exponents that works for these expected counts.
#'
#' \strong{Progress.} Every chain reports its progress as it runs, from
#' whichever worker runs it, through \pkg{progressr} and the handlers the
#' user chose: on in interactive sessions, off otherwise and under
#' \code{options(quorvex.progress = FALSE)} (\code{\link{quorvex_progress}}).
#'
#' \strong{Reproducibility.} The same \code{\link{set.seed}} gives the same
#' result under every future plan: chain \eqn{i} draws from the \eqn{i}-th
#' of a sequence of L'Ecuyer-CMRG streams made from the session's seed.
#' The walk draws through the \code{sample} and \code{runif} found from the
#' global environment (see \code{\link{walk_tables}}), in segments of
#' \code{getOption("quorvex.segment", 1e6)} proposals; the segment size is
#' part of what a seed reproduces. A \code{sample} or \code{runif} of the
#' workspace drives the chains only under the sequential plan: the workers
#' of any other plan cannot draw through it as this session does, so such
#' a plan is then an error (class \code{"quorvex_plan_error"}) that says
#' so.
#'
#' @param x The observed table: whole, non-negative counts; a matrix, an
#'   array, a \code{"table"} or an \code{"xtabs"} object (a data frame of
#'   counts goes through the formula method).
#' @param expected The expected counts under the model, one per cell of
#'   \code{x}, without dimensions or in the shape of \code{x};
#'   \code{NULL} for the fitted counts of the model.
#' @param moves The moves, one per column with one row per cell of
#'   \code{x}; \code{NULL} for a Markov basis of the model.
#' @param margins The model: a list of margins as in \code{\link{loglin}},
#'   by dimension numbers or names; \code{NULL} for independence in a
#'   two-way table, or for a test with both \code{expected} and
#'   \code{moves} given and no model.
#' @param statistic The test statistic, as in \code{\link{gof_stat}}:
#'   \code{"pearson"}, \code{"likelihood-ratio"}, \code{"neyman"},
#'   \code{"cressie-read"} or \code{"probability"} (the tables ordered by
#'   their conditional probability), by its whole name or by the names
#'   other functions give it (\code{"chisq"}, \code{"X2"} for Pearson's;
#'   \code{"G2"}, \code{"lr"}, \code{"deviance"} for the likelihood
#'   ratio; any case).
#' @param lambda The Cressie-Read exponent.
#' @param B The number of tables to store, over all chains.
#' @param thin The number of proposals per stored table of the walk;
#'   \code{NULL} for the default: \code{max(10, 2 * min(cells, moves))} for
#'   the line walk (\code{max(10, 2 * cells)} for the lattice walk, whose
#'   random combinations have no end of directions); for the Metropolis
#'   walk
#'   \code{max(10, 2 * cells, ceiling(total / cells))}, since a move changes
#'   a few cells by one, so that walk needs more proposals to forget a
#'   table the more cells it has and the larger its counts.
#' @param burn The number of proposals each chain makes, and discards,
#'   before its first stored table; \code{NULL} for the default of the
#'   kernel: \code{max(1000, 100 * thin)} for the line walk, growing with
#'   the cells and the total for the Metropolis walk.
#' @param chains The number of chains of the walk, at most \code{B}.
#' @param method \code{"auto"}, \code{"exact"}, \code{"walk"} or
#'   \code{"direct"}. Direct sampling draws sparse two-way strata by
#'   shuffling the observations (an urn) and denser ones cell by cell from
#'   the margins, both from the exact conditional law; more than 16,384
#'   tables are drawn in runs of about \eqn{2^{20}} cells (256 to 16,384
#'   tables; 8192 of a 10 x 10 table), each on its own L'Ecuyer-CMRG
#'   stream, and the runs shared out in one future per worker of the
#'   \pkg{future} plan (multisession, multicore, cluster, batchtools and
#'   the like). The runs depend on \code{B} and the table alone, never on
#'   the workers, so a seed gives the same tables under every plan; a test
#'   too short to gain from workers stays in the calling process. The
#'   walk's default of four chains does not follow the plan, for the same
#'   reason.
#' @param exact_limit The most tables the exact method enumerates: a fiber
#'   with more tables (or one that takes more work to count than that many
#'   small tables) is refused by \code{"exact"} and sampled by
#'   \code{"auto"}. For a two-way table under independence, settled by the
#'   network over its columns, a bound on its work (32 fills tried or
#'   values of the statistic formed to a unit; see Exact p-values),
#'   whatever the number of tables; for a three-way table under no
#'   three-way interaction or conditional independence, settled by the
#'   network over its layers, the most units of its work: values and nodes
#'   it holds, and steps it takes at 8 a unit (see Exact p-values). No way
#'   keeps anything per table.
#' @param keep_tables Whether to keep the stored tables of the walks; with
#'   \code{FALSE} only their statistics are kept (the p-value is the same).
#' @param basis \code{"auto"}, \code{"markov"} or \code{"lattice"}: the moves
#'   of the walk (see Moves and kernels).
#' @param kernel \code{"line"} (heat-bath draws along whole lines of moves)
#'   or \code{"metropolis"} (steps of one move).
#' @param zeros The structural zeros of \code{x}: a logical array of the
#'   shape of \code{x}, \code{TRUE} at the cells that cannot hold counts;
#'   or the numbers of those cells, or a matrix of their indices, one row
#'   per cell. A structural zero that holds a count is an error.
#' @param start As in \code{\link{loglin}}: an array of the shape of
#'   \code{x}, 0 at the structural zeros; unequal positive values are an
#'   offset, the base measure \eqn{w} = \code{start} of the other cells
#'   (see Base measures), and the fitted counts those of
#'   \code{loglin(start = )}.
#' @param design A model given by its design matrix: whole, non-negative
#'   numbers, one column per cell of \code{x} in the order of
#'   \code{as.vector(x)}, one row per sufficient statistic
#'   (\code{\link{symmetry}}, \code{\link{quasi_symmetry}},
#'   \code{\link{quasi_independence}}, \code{\link{config_matrix}}); not
#'   together with \code{margins}.
#' @param conf.level The level of the Monte Carlo interval of the p-value
#'   (\code{conf.int}), as \code{\link{binom.test}} names it.
#' @param p For a vector of counts \code{x}: the probabilities of its
#'   categories, as in \code{\link{chisq.test}} (the exact multinomial
#'   test, \code{\link{multinomial_test}}); \code{NULL} for equal
#'   probabilities or those of \code{expected}.
#' @param weights The model's base measure: its log, \eqn{\log w}, one
#'   finite value per cell of \code{x} (in its shape or without
#'   dimensions), so that a table's conditional law is proportional to
#'   \eqn{\prod w^x / x!}; \code{NULL} for \eqn{w = 1}. The same as
#'   \code{start = exp(weights)}, and as an offset \code{log w} of
#'   \code{glm}. See Base measures.
#' @param ... Arguments of the default method, for the formula method;
#'   unknown arguments are refused.
#' @return An object of class \code{c("quorvex_test", "htest")}, a list
#'   with the same elements whatever the method, the \code{"htest"} elements \code{statistic}, \code{parameter}
#'   (\code{c(df = )}, the model's degrees of freedom; \code{NULL} for the
#'   user's own expected counts and moves with no model), \code{p.value},
#'   \code{conf.int}, \code{method} and \code{data.name}, and
#' \describe{
#'   \item{conf.int}{a 95\% (\code{conf.level}) interval for the Monte Carlo p-value, with
#'     \code{attr(, "conf.level")}: the Clopper-Pearson interval for the
#'     share of hits read as a binomial count in as many draws as the
#'     effective sample size (for a walk the smaller of those of the hits
#'     and of the indicator of the statistic's median, since at a small p
#'     the hits come in a few clumps whose own effective sample size is
#'     estimated too high);}
#'   \item{lambda}{the Cressie-Read exponent (for that statistic only);}
#'   \item{residuals, stdres}{the Pearson and the adjusted residuals, as
#'     \code{\link{chisq.test}} names them (\code{\link{residuals.quorvex_test}});}
#'   \item{std_err, ess, rhat}{the Monte Carlo standard error of the
#'     p-value, the effective sample size it rests on, and the
#'     rank-normalised split-\eqn{\hat{R}} of the statistic (\code{NA} for
#'     direct sampling);}
#'   \item{asymptotic}{\code{c(df = , p.value = )}: the chi-squared p-value
#'     of the same statistic (\code{NA} when the degrees of freedom are
#'     unknown);}
#'   \item{model, margins}{the model's description and margins;}
#'   \item{sampler}{\code{"walk"}, \code{"direct"} or \code{"exact"};}
#'   \item{kernel, basis}{for the walk, its kernel (\code{"line"} or
#'     \code{"metropolis"}) and where its moves came from
#'     (\code{"built-in"}, \code{"4ti2"}, \code{"lattice"} or
#'     \code{"user"}); \code{NA} for direct sampling and the exact method;}
#'   \item{chains, B, thin, burn}{the number of chains, of stored tables in
#'     all, the proposals per stored table and per chain's burn-in;}
#'   \item{accept_prob, distinct}{per chain, the mean acceptance
#'     probability of the Metropolis walk or the share of proposals that
#'     changed the table for the line walk (\code{NA} for direct
#'     sampling), and the number of distinct stored tables (for direct
#'     sampling \code{NA}: they are counted from \code{table_keys} when
#'     \code{summary()} asks);}
#'   \item{table_keys}{for direct sampling, two numbers per table that tell
#'     distinct tables apart; \code{NULL} for the walk;}
#'   \item{observed, expected}{the table and its expected counts, in the
#'     table's shape;}
#'   \item{sampled}{the statistic of every stored table, one column per
#'     chain;}
#'   \item{tables, n_tables, law, fiber}{for an exact test by enumeration
#'     (\code{sampler} \code{"exact"}, \code{std_err} 0): the number of
#'     tables (\code{n_tables} is \code{NA} and \code{tables},
#'     \code{law}, \code{fiber} \code{NULL} for a sampled test), the law
#'     of the statistic (a data frame of its distinct \code{value}s,
#'     ascending, and their \code{probability}; \code{NULL} for a test
#'     the network settled by bounds, whose \code{summary()} forms it, for
#'     the larger fibers of the network over the layers, and for an
#'     enumeration whose statistic takes more than \eqn{2^{18}} values
#'     apart by more than the tie tolerance)
#'     and, for a fiber of at most 10 tables, the tables themselves, one
#'     per column;}
#'   \item{exact_network}{for a test the network settled by bounds, what
#'     its walk read (the table in the order walked, its zeros and
#'     expected counts, the statistic), from which the law is formed on
#'     demand; \code{NULL} otherwise;}
#'   \item{p_type}{\code{"exact"} for enumeration, \code{"monte carlo"}
#'     for a sampled p-value;}
#'   \item{walks}{the chains, a list of \code{"quorvex_walk"} objects
#'     (their \code{tables} \code{NULL} with \code{keep_tables = FALSE},
#'     their \code{moves} \code{NULL}: the chains share the result's);
#'     \code{NULL} for direct sampling;}
#'   \item{moves}{the moves of the walk, one per column, held once for all
#'     chains; \code{NULL} for direct sampling.}
#' }
#' It prints what its p-value is (\code{\link{print.quorvex_test}}):
#' "exact p-value (N tables)" after an enumeration, "Monte Carlo estimate
#' of the exact p-value (B tables, s.e. ...)" after sampling, and "p
#' \eqn{\le} 1/(B + 1)" when no sampled table reached the observed
#' statistic. \code{\link{plot.quorvex_test}} draws the exact law or the
#' sampled statistics, \code{\link{residual_plot}} the residuals by cell,
#' \code{\link{format.quorvex_test}} gives one line for a paper, and
#' \code{\link[=tidy.quorvex_test]{broom::tidy}} one row.
#' @references
#' Diaconis, P. and Sturmfels, B. (1998). Algebraic algorithms for
#' sampling from conditional distributions. \emph{The Annals of Statistics}
#' 26(1), 363--397. \doi{10.1214/aos/1030563990}
#'
#' Dobra, A. (2003). Markov bases for decomposable graphical models.
#' \emph{Bernoulli} 9(6), 1093--1108. \doi{10.3150/bj/1072215202}
#'
#' Patefield, W. M. (1981). Algorithm AS 159: an efficient method of
#' generating random \eqn{R \times C}{R x C} tables with given row and
#' column totals. \emph{Applied Statistics} 30(1), 91--97.
#' \doi{10.2307/2346669}
#'
#' Bunea, F. and Besag, J. (2000). MCMC in \eqn{I \times J \times K}{I x J x K}
#' contingency tables. In N. Madras (ed.), \emph{Monte Carlo Methods},
#' Fields Institute Communications 26, 25--36. American Mathematical
#' Society.
#'
#' Hara, H., Aoki, S. and Takemura, A. (2012). Running Markov chain without
#' Markov basis. In T. Hibi (ed.), \emph{Harmony of Gröbner Bases and the
#' Modern Industrial Society}, 45--62. World Scientific.
#'
#' Cressie, N. and Read, T. R. C. (1984). Multinomial goodness-of-fit
#' tests. \emph{Journal of the Royal Statistical Society, Series B} 46(3),
#' 440--464. \doi{10.1111/j.2517-6161.1984.tb01318.x}
#'
#' Bishop, Y. M. M., Fienberg, S. E. and Holland, P. W. (1975).
#' \emph{Discrete Multivariate Analysis: Theory and Practice}. MIT Press.
#'
#' Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and Bürkner, P.-C.
#' (2021). Rank-normalization, folding, and localization: an improved
#' \eqn{\hat{R}} for assessing convergence of MCMC. \emph{Bayesian
#' Analysis} 16(2), 667--718. \doi{10.1214/20-BA1221}
#' @seealso \code{\link{markov_basis}}, \code{\link{config_matrix}},
#'   \code{\link{plot.quorvex_test}}, \code{\link{fisher.test}},
#'   \code{\link{chisq.test}}, \code{\link{quorvex_conditions}} for the classes of its
#'   warnings and errors
#' @examples
#' # a 2 x 3 table of 30 tables with its margins: the exact p-value
#' small <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' exact_gof_test(small)
#' format(exact_gof_test(small))                  # one line for a paper
#'
#' # a sparse 4 x 4 table: half the expected counts are below 5, and its
#' # 90,208,550 tables are more than 'exact_limit' lets the test enumerate,
#' # so they are sampled directly: a Monte Carlo estimate near 0.77 of the
#' # exact p-value (0.7705); the asymptotic one is 0.74
#' x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
#' set.seed(1)
#' res <- exact_gof_test(x, B = 2000)
#' res
#' res$parameter                                  # df, as chisq.test gives it
#' residuals(res, type = "adjusted")              # as chisq.test(x)$stdres
#' set.seed(1)
#' exact_gof_test(x, B = 2000, method = "walk")   # the same estimate by four chains
#'
#' # a data frame of counts, by a formula: are hair colour and sex
#' # independent? (Monte Carlo estimate near 0.05)
#' df <- as.data.frame(margin.table(HairEyeColor, c("Hair", "Sex")))
#' set.seed(1)
#' exact_gof_test(Freq ~ Hair + Sex, data = df, B = 2000, statistic = "chisq")
#'
#' # eye colour and sex independent within each hair colour: the same model
#' # by margins and by a formula (a decomposable model, so its tables are
#' # drawn directly; estimate near 0.47)
#' set.seed(1)
#' exact_gof_test(HairEyeColor, margins = list(c("Hair", "Eye"), c("Hair", "Sex")),
#'                B = 2000)
#' set.seed(1)
#' exact_gof_test(~ Hair * Eye + Hair * Sex, data = HairEyeColor, B = 2000)
#'
#' # no three-way interaction in a 4 x 4 x 4 table: no Markov basis can be
#' # had in reasonable time, so the lattice walk is used
#' set.seed(2)
#' y <- array(rpois(64, 1.5), c(4, 4, 4))
#' exact_gof_test(y, margins = list(c(1, 2), c(1, 3), c(2, 3)), B = 2000)
#'
#' # Berkeley admissions without department A: admission and gender
#' # independent within departments, a decomposable model whose tables are
#' # drawn directly (estimate near 0.76)
#' ucb <- UCBAdmissions[, , -1]
#' set.seed(1)
#' exact_gof_test(~ Admit * Dept + Gender * Dept, data = ucb, B = 2000)
#'
#' # quasi-independence of a table whose diagonal cannot be filled
#' # (structural zeros: its 2,716 tables are enumerated, exact p 0.467), and
#' # quasi-symmetry of a mobility table by its design (a walk along moves
#' # from 4ti2)
#' if (nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov"))) {
#'   z <- matrix(c(0, 3, 2, 1, 4, 0, 2, 1, 1, 3, 0, 4, 2, 2, 3, 0), 4)
#'   print(exact_gof_test(z, zeros = diag(4) == 1))
#'   set.seed(1)
#'   print(exact_gof_test(occupationalStatus,
#'                        design = quasi_symmetry(occupationalStatus), B = 2000))
#' }
#'
#' # no three-way interaction: the Markov basis comes from 4ti2 (G-squared
#' # 2.56 on 4 df: asymptotic p 0.63, Monte Carlo estimate near 0.67)
#' if (nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov"))) {
#'   set.seed(1)
#'   print(exact_gof_test(~ Admit * Gender + Admit * Dept + Gender * Dept,
#'                        data = ucb, statistic = "G2", B = 2000))
#' }
#' @export
exact_gof_test <- function(x, ...) {
  if (missing(x)) fail("argument \"x\" is missing, with no default")
  UseMethod("exact_gof_test")
}

# The sizes and flags of a test's run, checked: a list of lambda, B,
# thin, burn, chains and exact_limit as the run takes them.
check_run_args <- function(statistic, lambda, B, thin, burn, chains, keep_tables, exact_limit) {
  if (statistic == "cressie-read") lambda <- check_lambda(lambda)
  B <- check_size(B, "B", 1)
  if (!is.null(thin)) thin <- check_size(thin, "thin", 1)
  if (!is.null(burn)) burn <- check_size(burn, "burn", 0)
  chains <- check_size(chains, "chains", 1)
  check_flag(keep_tables, "keep_tables")
  list(lambda = lambda, B = B, thin = thin, burn = burn, chains = chains,
       exact_limit = check_limit(exact_limit, "exact_limit"))
}

#' @rdname exact_gof_test
#' @export
exact_gof_test.default <- function(x, expected = NULL, moves = NULL,
                                   margins = NULL, statistic = "pearson",
                                   lambda = 2/3, B = 10000, thin = NULL,
                                   burn = NULL, chains = 4,
                                   method = c("auto", "exact", "walk", "direct"),
                                   keep_tables = TRUE, zeros = NULL, start = NULL,
                                   design = NULL, basis = c("auto", "markov", "lattice"),
                                   kernel = c("line", "metropolis"), exact_limit = 2e6,
                                   p = NULL, weights = NULL, conf.level = 0.95, ...) {
  data_name <- data_name_of(substitute(x))
  # two vectors of cases, as chisq.test() takes them: exact_gof_test(x, y)
  # with a numeric x puts y in the place of 'expected'
  dots <- list(...)
  if (is.null(dim(x)) && is.atomic(x) &&
      (!is.null(dots$y) || (is.null(margins) && is.null(design) && two_factors(x, expected, moves)))) {
    if (!is.null(dots$y) && !is.null(expected))
      fail("give 'y' or 'expected', not both, with a vector 'x'")
    call <- match.call()
    y_name <- deparse1(if (!is.null(dots$y)) call$y else call$expected)
    y <- if (!is.null(dots$y)) dots$y else expected
    dots$y <- NULL
    res <- do.call(exact_gof_test.factor,
                   c(list(x, y, moves = moves, margins = margins, statistic = statistic,
                          lambda = lambda, B = B, thin = thin, burn = burn, chains = chains,
                          method = method, keep_tables = keep_tables, zeros = zeros,
                          start = start, design = design, basis = basis, kernel = kernel,
                          exact_limit = exact_limit), dots))
    res$data.name <- paste(data_name, "and", y_name)
    return(res)
  }
  if (is.list(x) && !is.data.frame(x))
    fail("'x' must be a table of counts (a matrix, an array or a \"table\"), not a list")
  check_no_dots(...)
  statistic <- check_statistic(statistic)
  method <- choose_arg(method, c("auto", "exact", "walk", "direct"), "method")
  basis <- choose_arg(basis, c("auto", "markov", "lattice"), "basis")
  kernel <- choose_arg(kernel, c("line", "metropolis"), "kernel")
  list2env(check_run_args(statistic, lambda, B, thin, burn, chains, keep_tables, exact_limit),
           environment())
  if (method == "direct" && !is.null(moves))
    fail("'moves' are walked along, but 'method' is \"direct\": leave 'moves' out to draw tables directly, or use method = \"walk\"")
  conf.level <- check_level(conf.level)
  one_way <- is_one_way(x) && is.null(margins) && is.null(design) && is.null(moves) &&
    is.null(zeros) && is.null(start) && is.null(weights)
  if (!is.null(p) && !one_way)
    fail(paste0("'p' gives the probabilities of a vector of counts: leave out 'margins', ",
                "'design', 'moves', 'zeros' and 'start' for the multinomial test of 'x'"))
  if (!one_way) check_base_measure_named(design, weights, start)
  model <- if (one_way) {
    check_one_way_counts(x)
    multinomial_model(x, p, expected, statistic)
  } else {
    resolve_model(x, expected, moves, margins, statistic, walk = method == "walk",
                  zeros = zeros, start = start, design = design, basis = basis,
                  need_moves = !method %in% c("auto", "exact"))
  }
  if (!one_way) {
    weights <- model_weights(x, weights, start)
    model <- with_base_measure(model, weights, !is.null(expected))
  }
  if (statistic == "cressie-read") check_lambda_terms(lambda, model$x, model$expected)
  res <- weighted_names(run_test(model, statistic, lambda, B, thin, burn, chains, method,
                                 keep_tables, data_name, kernel, exact_limit), model, statistic)
  interval_at_level(res, conf.level)
}

# The data.name of an argument as deparse1() gives it; a syntactic name
# (the usual argument) as it is, at a small part of deparse1()'s cost.
data_name_of <- function(expr) {
  if (is.name(expr)) {
    name <- as.character(expr)
    if (identical(make.names(name), name)) return(name)
  }
  deparse1(expr)
}

# Whether a vector 'x' and the value in the place of 'expected' are two
# vectors of cases (exact_gof_test(x, y)) rather than counts and their
# expected counts (a one-way test): no moves, the same length, and y a
# factor, character or logical vector. Two numeric vectors of cases are
# told apart by naming 'y'.
two_factors <- function(x, y, moves) {
  if (is.null(y) || !is.null(moves) || !is.null(dim(y)) || length(y) != length(x)) return(FALSE)
  is.factor(y) || is.character(y) || is.logical(y)
}
