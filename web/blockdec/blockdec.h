/* blockdec: the block decoder of queryable columnar containers (codec id 7)
 * in the Zstandard profile, for the query page. One portable source, built
 * natively (tests, benchmarks) and to wasm32 (the page).
 *
 * Every function returns an int32 and never traps: malformed input gives 0
 * from vq9q_open and a negative result elsewhere. Addresses are the
 * caller's buffers (offsets into the module's memory under wasm32).
 *
 * Rows are the table's data rows: the header row of a container that has
 * one is never returned. Cells come out as their text (a quoted cell
 * without its quotes, a missing cell empty); integer and decimal cells as
 * their exact stored text.
 */
#ifndef VQ9_BLOCKDEC_H
#define VQ9_BLOCKDEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value vq9q_decode_int gives a cell that is not a canonical integer
 * (missing, text, out of the int64 range). */
#define VQ9Q_NOT_INT INT64_MIN

/* vq9q_last_error after vq9q_open returned 0. */
enum {
  VQ9Q_OK = 0,
  VQ9Q_NOT_QUERYABLE = 1, /* not a qcolumnar container, or not in the Zstandard profile */
  VQ9Q_DAMAGED = 2,       /* a seal, length or count does not hold */
  VQ9Q_NO_MEMORY = 3,
  VQ9Q_NO_FILE = 4
};

/* Opens the container file at `path` (under wasm32: a file of the glue's
 * in-memory file system). Reads it whole and checks its structure and every
 * seal (stream, block and bloom filter) before it answers. Returns a handle
 * (> 0), or 0. */
int32_t vq9q_open(const char* path);
/* The same for bytes in memory (copied). */
int32_t vq9q_open_memory(const uint8_t* data, uint32_t len);
int32_t vq9q_last_error(void);
int32_t vq9q_close(int32_t h);

int32_t vq9q_ncols(int32_t h);
int32_t vq9q_nrowgroups(int32_t h);
int32_t vq9q_total_rows(int32_t h);
/* 0 text, 1 integer, 2 decimal. */
int32_t vq9q_coltype(int32_t h, int32_t col);
int32_t vq9q_rows_in_group(int32_t h, int32_t g);

/* Writes n + 1 offsets (`noffs` must be at least that) and the cells' UTF-8
 * bytes back to back; cell i is text[offs[i] .. offs[i+1]). Returns n; -2
 * with the needed byte count at *need when `cap` is too small; other
 * negative values on failure. */
int32_t vq9q_decode_text(int32_t h, int32_t g, int32_t col, int32_t* offs, int32_t noffs, uint8_t* text,
                         int32_t cap, int32_t* need);
/* Writes the cells' int64 values (VQ9Q_NOT_INT for a cell that has none);
 * returns n, or negative (also for a column that is not of type integer, or
 * a buffer of fewer than n values). */
int32_t vq9q_decode_int(int32_t h, int32_t g, int32_t col, int64_t* out, int32_t n);
/* Non-zero with the zone's minimum and maximum written when the column is of
 * type integer (a group without integer cells has minimum > maximum). */
int32_t vq9q_zonemap_int(int32_t h, int32_t g, int32_t col, int64_t* pmin, int64_t* pmax);

#ifdef __cplusplus
}
#endif

#endif
