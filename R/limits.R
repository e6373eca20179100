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
# statistics (8 bytes a table), the keys that count distinct tables (16)
# and the kept tables (4 a cell) must fit in the memory the system has free.
check_run_sizes <- function(sampler, B, chains, cells, keep) {
  walk <- sampler == "walk"
  if (walk && chains > B)
    fail("'chains' (%d) must not exceed 'B' (%d): every chain stores at least one table",
         chains, B, fields = list(size = chains, limit = B))
  if (walk && keep) check_walk_sizes(cells, ceiling(B / chains), "B / chains")
  stored <- if (walk) as.double(chains) * ceiling(B / chains) else as.double(B)
  bytes <- stored * (24 + if (walk && keep) 4 * cells else 0)
  free <- free_memory()
  if (!is.na(free) && bytes > free)
    fail(paste0("the test would hold about %s of sampled statistics%s for 'B' = %d, ",
                "more than the %s of memory free: lower 'B'%s"),
         format_bytes(bytes), if (walk && keep) " and tables" else "", B, format_bytes(free),
         if (walk && keep) ", or set keep_tables = FALSE" else "",
         fields = list(size = bytes, limit = free))
  invisible()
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
