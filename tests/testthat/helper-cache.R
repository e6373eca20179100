# The tests never read or write the user's own cache of Markov bases: the
# disk cache lives in the session's temporary directory for the whole
# suite (child processes inherit it), and the user's directory is noted
# so that a test can check it is not the one in use.
user_cache_dir <- tools::R_user_dir("quorvex", "cache")
withr::local_envvar(c(R_USER_CACHE_DIR = file.path(tempdir(), "test-cache")),
                    .local_envir = testthat::teardown_env())
