/* overflow-mapping.c: double vectors and matrices of any length that cost
 * no memory, for running the statistics past the 32-bit bounds.
 *
 * The cells live in an anonymous read-only mapping reserved without swap
 * accounting (MAP_NORESERVE): every page reads as zeros from the kernel's
 * one shared zero page, so even 2^31 cells (16 GiB) take no memory, and
 * any write into them faults at once instead of filling memory. R sees
 * them through an ALTREP class whose data pointer is the mapping. The
 * class refuses to be duplicated or serialised, both of which would copy
 * the cells into real memory.
 *
 * Built by tools/overflow with R CMD SHLIB; not part of the package. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>

#include <sys/mman.h>

static R_altrep_class_t zero_class;

static void release(SEXP ptr) {
    void *addr = R_ExternalPtrAddr(ptr);
    if (addr != NULL) {
        double bytes = Rf_asReal(R_ExternalPtrTag(ptr));
        munmap(addr, (size_t)bytes);
        R_ClearExternalPtr(ptr);
    }
}

static R_xlen_t zero_length(SEXP x) { return (R_xlen_t)Rf_asReal(R_altrep_data2(x)); }

static void *zero_dataptr(SEXP x, Rboolean writeable) {
    (void)writeable;
    return R_ExternalPtrAddr(R_altrep_data1(x));
}

static const void *zero_dataptr_or_null(SEXP x) {
    return R_ExternalPtrAddr(R_altrep_data1(x));
}

static double zero_elt(SEXP x, R_xlen_t i) {
    (void)x;
    (void)i;
    return 0.0;
}

static SEXP zero_duplicate(SEXP x, Rboolean deep) {
    (void)x;
    (void)deep;
    Rf_error("a zero mapping is not to be copied");
    return R_NilValue;
}

static SEXP zero_serialized_state(SEXP x) {
    (void)x;
    Rf_error("a zero mapping is not to be serialised");
    return R_NilValue;
}

static Rboolean zero_inspect(SEXP x, int pre, int deep, int pvec,
                             void (*inspect_subtree)(SEXP, int, int, int)) {
    (void)pre;
    (void)deep;
    (void)pvec;
    (void)inspect_subtree;
    Rprintf("zero mapping of %.0f doubles\n", (double)zero_length(x));
    return TRUE;
}

/* zero_doubles(n, nrow): n zeros; with nrow given, a matrix of nrow rows. */
SEXP zero_doubles(SEXP length, SEXP nrow) {
    double n = Rf_asReal(length);
    if (!(n >= 0)) Rf_error("'n' must be a non-negative number");
    size_t bytes = (size_t)n * sizeof(double);
    if (bytes == 0) bytes = sizeof(double);
    void *addr = mmap(NULL, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    if (addr == MAP_FAILED) Rf_error("cannot map %.0f bytes", (double)bytes);
    SEXP tag = PROTECT(Rf_ScalarReal((double)bytes));
    SEXP ptr = PROTECT(R_MakeExternalPtr(addr, tag, R_NilValue));
    R_RegisterCFinalizerEx(ptr, release, TRUE);
    SEXP len = PROTECT(Rf_ScalarReal(n));
    SEXP x = PROTECT(R_new_altrep(zero_class, ptr, len));
    if (nrow != R_NilValue) {
        double rows = Rf_asReal(nrow);
        double cols = rows > 0 ? n / rows : 0;
        if (rows > 2147483647.0 || cols > 2147483647.0 || rows * cols != n) {
            Rf_error("%.0f cells do not make a matrix of %.0f rows", n, rows);
        }
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = (int)rows;
        INTEGER(dim)[1] = (int)cols;
        Rf_setAttrib(x, R_DimSymbol, dim);
        UNPROTECT(1);
    }
    UNPROTECT(4);
    return x;
}

void R_init_overflow_mapping(DllInfo *dll) {
    zero_class = R_make_altreal_class("zero_mapping", "overflow_mapping", dll);
    R_set_altrep_Length_method(zero_class, zero_length);
    R_set_altrep_Duplicate_method(zero_class, zero_duplicate);
    R_set_altrep_Serialized_state_method(zero_class, zero_serialized_state);
    R_set_altrep_Inspect_method(zero_class, zero_inspect);
    R_set_altvec_Dataptr_method(zero_class, zero_dataptr);
    R_set_altvec_Dataptr_or_null_method(zero_class, zero_dataptr_or_null);
    R_set_altreal_Elt_method(zero_class, zero_elt);
}
