# Facts used in more than one place, each stated once. Tests and tools
# read them as quorvex:::name rather than typing them again.

# The largest count, size or position the native routines take.
int_max <- .Machine$integer.max

# A sampled or enumerated statistic counts as at least the observed one
# when it is within this relative distance below it, or for the
# probability statistic when the table's probability is within this
# relative distance above the observed one's (tie_width()), as
# fisher.test() judges ties of probabilities: tables tied with the
# observed one by their cells (a transpose sharing the margins, two
# factors exchanged) count as ties although their statistics differ by
# the rounding of their terms and by the error of the fitted counts.
# Fitted counts without closed form settle to `fit_accuracy` (1e-10 of the
# total on every sufficient statistic, below, and in practice a few units
# in the last place after Newton's steps), which moves a statistic by a
# far smaller share than this; distinct values of a statistic closer than
# this are taken as one.
tie_tolerance <- 1e-7

# The walk's diagnostics warn above this rank-normalised split R-hat and
# below this effective sample size (Vehtari et al. 2021).
rhat_limit <- 1.01
ess_limit <- 400

# Working sizes in cells: the blocks of columns in which sets of moves are
# fingerprinted, checked against margins and tried on a table, so that no
# copy of a large set is made whole; above `span_check_cells` the rank of
# a user's moves is not computed.
fingerprint_block_cells <- 2^22
keep_check_block_cells <- 2^24
move_scan_block_cells <- 1e6
span_check_cells <- 2^22

# The most entries of a configuration matrix, restricted to the cells a
# model can fill, whose rank gives the degrees of freedom.
df_rank_cells <- 2^22

# The most proposals of one native walk, and the most cells of tables one
# native call returns, unless options(quorvex.segment) says otherwise.
default_segment <- 1e6

# The fewest proposals of all chains together for which the chains go to
# the workers of a parallel plan, unless options(quorvex.parallel_proposals)
# says otherwise. Sending four chains to four multisession workers (one
# future each, its job in its expression) and collecting them costs about
# 0.01-0.02 s on a local machine when the socket option "no-delay" was set
# before plan(), and about 0.05 s when the sockets wait on delayed
# acknowledgements; a walk makes 3 to 7 million proposals a second in one
# process, so four workers pass one process from about 1e5 proposals with
# "no-delay" (a walk of 3.2e5 proposals measured 1.67 times as fast, one
# of 6.4e4 0.83 times) and from about 4e5 without (3.2e5: 0.84 times;
# 4e5: 1.26 times; 1.6e6: 1.80 times).
parallel_proposals <- c(no_delay = 2e5, plain = 1e6)

# The confidence level and the kind of the interval reported for a Monte
# Carlo p-value (the Clopper-Pearson interval on the effective sample
# size: its coverage at small p is measured in tools/validate.R).
p_interval_level <- 0.95
p_interval_kind <- "clopper-pearson"

# Above about this many operations of a QR decomposition the leverages
# behind the adjusted residuals of a model are not computed (a few
# seconds: 5.4e9 of them took 4.9 s on one core).
leverage_work_flops <- 2^32

# Rounds of iterative proportional fitting before the fit of a model is
# said not to have settled.
ipf_rounds <- 1000L

# The most memory building a Markov basis may take, in bytes, unless
# options(quorvex.basis_limit) says otherwise: past it the basis is refused
# with its estimated size before anything is allocated.
default_basis_limit <- 2^31

# A configuration matrix built for a model is sparse past this many
# entries (dense, 4 bytes each: 64 MB).
sparse_config_entries <- 2^24

# The seconds a 4ti2 program may run before it is stopped, unless
# options(quorvex.markov_timeout) says otherwise.
default_markov_timeout <- 60

# The memory (address space) a 4ti2 program may take, in bytes, unless
# options(quorvex.markov_memory) says otherwise; and the bytes per square
# cell of its least peak (measured: 552 at 1024 cells, see
# markov_memory_estimate()).
default_markov_memory <- 2^31
markov_bytes_per_cell2 <- 600

# The peak memory of a run per stored table, in bytes, beyond R's own
# (check_run_sizes()): measured as the peak resident size of one R process
# for B = 5e6 and 2e7 direct draws (37 bytes a table), and for walks of
# 2e6 and 8e6 tables (112 with the Metropolis kernel, 87 with the line
# kernel), with a margin; a walk that keeps its tables adds 7.3 bytes a
# cell (measured on 9 cells).
run_bytes_per_table <- c(direct = 48, walk = 128)
run_bytes_per_kept_cell <- 8
# A run estimated at most this large is not checked against the memory the
# system has free (a read of the system's figures costs more than a small
# test's draws).
run_bytes_unchecked <- 2^26

# The lattice walk: its basic moves are used while they hold at most this
# many cells, its basis beyond; "auto" does not ask 4ti2 for a Markov basis
# of a model with more degrees of freedom than markov_max_df.
lattice_basic_cells <- 2^22
markov_max_df <- 24
# The exact test enumerates a fiber of at most this many tables unless
# 'exact_limit' says otherwise (a few seconds on one core), and names a
# fiber of at most `tiny_fiber` tables when a sampled test is forced on it.
default_exact_limit <- 2e6
tiny_fiber <- 10
# The enumeration merges the distinct values of the statistic it has
# accumulated, within the tie tolerance, once there are more than this
# many (a few MB): its memory does not grow with the fiber.
law_merge_values <- 2^18
# The network over the layers of a three-way table forms the law of the
# statistic with the p-value for fibers of at most this many tables.
layers_law_tables <- 1e7
# Its work is counted in units of 'exact_limit': a value of the statistic
# it holds (16 bytes) is one, a node the values its bytes would hold, and
# this many steps (a fill of a layer tried, a value carried along one:
# 0.2-0.3 us each on this machine, where the enumeration of a table of 27
# to 64 cells takes several us) are one (kStepsPerUnit in
# src/exact/layers.h).
layers_steps_per_unit <- 8
# The work the count of a fiber may take, per table of the limit, in
# margins read by the bounds (an enumeration of a table reads at least a
# few): a fiber that takes more to count takes more than that to
# enumerate, and is sampled.
exact_count_work <- 1

# The fit of a model without closed form: its fitted sufficient statistics
# are within fit_accuracy of the observed ones, relative to the total,
# after at most newton_rounds Newton steps started from ipf_start_rounds
# rounds of iterative proportional fitting. Newton's steps are taken while
# their work (the cube of the number of sufficient statistics) is at most
# newton_work; beyond it the fit is iterative proportional fitting alone,
# said to have settled within ipf_accuracy. Where a fitted count falls
# below face_suspect, the cells the fit leaves at 0 are sought by a linear
# programme, on tables of at most face_lp_cells cells.
fit_accuracy <- 1e-10
newton_rounds <- 100L
ipf_start_rounds <- 20L
newton_work <- 2^28
ipf_accuracy <- 1e-6
face_suspect <- 1e-6
face_lp_cells <- 2^13
# The network over the columns of a two-way table: its count may try this
# many fills of a column per value of 'exact_limit' (a fill costs about
# as much as forming a small table). The law of the statistic is walked
# in full, without the bounds that settle whole sub-networks, with the
# p-value for fibers of at most network_law_tables tables (where that
# costs about what the bounds do), and otherwise when summary() or plot()
# asks for it, keeping at most network_law_values values.
network_count_work <- 1
network_law_tables <- 1e4
network_law_values <- 1e7
# The work of the network counts every fill of a column it tries and
# every value of the statistic it forms (about 10 to 70 ns each on this
# machine, bench/README.md): 'exact_limit' allows network_walk_work of
# them a unit, so that a unit costs about what a value of the statistic
# kept at a node did (network_value_cells). The most bytes the network
# holds at once, whatever 'exact_limit' (kHeldBytes in
# src/exact/network.cpp).
network_walk_work <- 32
network_held_bytes <- 160e6
# The share of the tables of a sampled test whose cells bound the work of
# counting its fiber when the bounds on the fiber's size leave the choice
# open (method = "auto").
count_share_tables <- 0.02
# The share of a sampled test's cells that "auto" may spend on an attempt
# at the exact answer of a two-way table (the count and the network),
# which may fail: with the fixed work of the call it keeps the attempt
# within 5 % of the call. The costs of the attempt in cells of sampled
# tables (a cell drawn and scored, about 25 ns on this machine; measured
# on two-way tables of 15 to 100 cells, bench/default.R): a fill of a
# column tried by the count and again by the network, a value the network
# keeps at a node, and a table's end of a path when the network walks the
# law. A fiber the network does not settle is enumerated when its tables,
# at enumeration_cells cells each a cell (an enumerated table took 43 to
# 145 ns a cell on 12 to 16 cells), cost less than the sampled test.
attempt_share <- 0.03
network_fill_cells <- 1.5
network_value_cells <- 60
network_end_cells <- 8
enumeration_cells <- 6
# Direct draws of two-way strata shuffle the observations (an urn) below
# this many counts a cell on average, and draw cell by cell from the
# margins above it: the urn costs one uniform position per observation,
# the margins one inversion of a hypergeometric law per cell, and they
# cost the same at about 3.5 a cell on this machine (bench/default.R). The
# urn holds one int per observation, at most `urn_max_total` of them.
urn_per_cell <- 3
# The draw by the margins keeps the laws of its cells for reuse on strata of
# at most this many cells: it paid on 16 cells (the job-satisfaction
# table: 0.33 against 0.46 us a table) and cost 5-10 % on 100 and 900
# cells of 10 to 11 counts a cell (bench/default.R, section 3).
law_cache_cells <- 64
# The moduli of the two recursions of R's L'Ecuyer-CMRG generator, which
# the direct draws run in place on a stream's state.
lecuyer_moduli <- c(4294967087, 4294944443)
urn_max_total <- 2^28
# Direct sampling of more than `direct_stream_tables` tables draws them in
# runs, each on its own random-number stream, here or on the workers of a
# parallel plan (R/sample_direct.R): a default test of 10,000 tables is
# one run from the session's generator. A run holds
# about `direct_run_cells` cells (a power of two from
# `direct_run_range[1]` to `direct_run_range[2]` tables), about what one
# native draw returns (default_segment), so that the runs cost the
# sequential path no more native calls than its segments do; 100,000
# tables of 10 x 10 are 13 runs, which four workers share within 6 % of
# evenly. The runs go to the workers when the tables' cells, over
# `direct_cells_per_proposal`, pass the proposals for which a walk's
# chains would (parallel_proposals).
direct_stream_tables <- 16384
direct_run_cells <- 2^20
direct_run_range <- c(256, 16384)
direct_cells_per_proposal <- 4

# The shapes of models whose junction tree, plan of draws and degrees of
# freedom a session keeps (shape_fact()).
shape_facts_kept <- 256L
# The lattice bases of shapes kept with them (for the adjusted residuals):
# those of at most this many entries (16 kB each, integers).
lattice_basis_kept <- 4096
