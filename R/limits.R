# Sizes a test can take, checked before anything is allocated: totals
# within the integer range (every cell of every table with the observed
# margins is then an integer), chains that each store a table, and stored
# tables and statistics that fit in memory.

# The total of the observed table, from any entry: a table, a data frame's
# counts, a walk or a direct draw. `arg` names what the user gave.
check_total <- function(x, arg = "x") {
  total <- sum(as.double(x))
  if (total > int_max)
    fail("the counts of %s add up to %.0f: the total of a table must not exceed %d",
         arg, total, int_max, fields = list(size = total, limit = int_max))
  invisible(total)
}

# A test's chains and stored tables: each chain stores at least one table,
# one chain's tables are one integer matrix with 32-bit positions, and the
# peak memory of the run (run_bytes()) must fit in the memory the system
# has free.
check_run_sizes <- function(sampler, B, chains, cells, keep) {
  walk <- sampler == "walk"
  if (walk && chains > B)
    fail("'chains' (%d) must not exceed 'B' (%d): every chain stores at least one table",
         chains, B, fields = list(size = chains, limit = B))
  if (walk && keep) check_walk_sizes(cells, ceiling(B / chains), "B / chains")
  bytes <- run_bytes(sampler, B, chains, cells, keep)
  # a run this small fits wherever R runs: the system is not asked
  if (bytes <= run_bytes_unchecked) return(invisible())
  free <- free_memory()
  if (!is.na(free) && bytes > free)
    fail(paste0("the test would hold about %s of sampled statistics%s for 'B' = %d, ",
                "more than the %s of memory free: lower 'B'%s"),
         format_bytes(bytes), if (walk && keep) " and tables" else "", B, format_bytes(free),
         if (walk && keep) ", or set keep_tables = FALSE" else "",
         fields = list(size = bytes, limit = free))
  invisible()
}

# The peak memory of a run beyond R's own, in bytes: per stored table its
# statistic, its key and the working copies of the p-value, its error and
# (for a walk) the rank-normalised R-hat, run_bytes_per_table; for a walk
# that keeps its tables, run_bytes_per_kept_cell per cell as well (the
# tables and one copy as the chains are joined).
run_bytes <- function(sampler, B, chains, cells, keep) {
  walk <- sampler == "walk"
  stored <- if (walk) as.double(chains) * ceiling(B / chains) else as.double(B)
  stored * (run_bytes_per_table[[if (walk) "walk" else "direct"]] +
              if (walk && keep) run_bytes_per_kept_cell * as.double(cells) else 0)
}

# The memory the system has free, in bytes, where it says (Linux); NA
# elsewhere.
free_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1) return(NA_real_)
  kb <- suppressWarnings(as.double(gsub("[^0-9]", "", line)))
  if (is.na(kb)) NA_real_ else kb * 1024
}

# A size in bytes for a message, in SI units with two significant digits:
# "3.2 GB", "680 MB", "17 GB".
format_bytes <- function(bytes)
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI", digits = 1)
