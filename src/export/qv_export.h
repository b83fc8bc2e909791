/* Export library: runs one read-only SQL statement against an SQLite database file and renders
 * every row as CSV or JSON text, either into one buffer that the caller owns or, through the
 * _stream functions, chunk by chunk to a callback of the caller's, in memory that does not grow
 * with the result.
 *
 * Plain C interface. Every call opens its own read-only connection and closes it before it
 * returns; no state survives between calls, so calls may run concurrently on any threads.
 * Buffers and error texts handed out are released with qv_sqlite_csv_free and nothing else.
 * The _ex functions take options as well: a cancellation hook and a time limit. */
#ifndef QV_EXPORT_QV_EXPORT_H_
#define QV_EXPORT_QV_EXPORT_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QV_EXPORT_API __attribute__((visibility("default")))
#else
#define QV_EXPORT_API
#endif

/* Kinds of a bound value. */
enum { QV_BIND_INT64 = 1, QV_BIND_DOUBLE = 2, QV_BIND_TEXT = 3 };

/* One value bound to the next positional parameter (?1, ?2, ...). Members that the kind does not
 * use are ignored. Text is taken as UTF-8 (invalid sequences become U+FFFD), is not
 * NUL-terminated, and s_ptr must not be null for a text, even an empty one. */
typedef struct qv_bind {
  int kind;
  long long i64_;
  double f64_;
  const char* s_ptr;
  size_t s_len;
} qv_bind;

/* Result codes. On any code but QV_OK nothing is stored through the output pointers (the
 * _stream functions' byte count aside). */
enum {
  QV_OK = 0,
  QV_ERR_NULL_ARGUMENT = -1, /* path, SQL, output or length pointer, or write callback, is null */
  QV_ERR_OPEN = -2,          /* the database can't be opened read-only */
  QV_ERR_PREPARE = -3,       /* syntax error, unknown name, refused operation, not one statement */
  QV_ERR_BIND = -4,          /* a bind failed; CSV: also a bind count that differs from the SQL's */
  QV_ERR_COLUMN = -5,        /* a column index beyond the row (cannot occur) */
  QV_ERR_ALLOC = -6,         /* the output buffer can't be allocated */
  QV_ERR_STEP = -7,          /* reading the rows failed part-way; no partial output is handed out
                                (_stream: what was passed on already is incomplete) */
  QV_ERR_NULL_TEXT = -10,    /* a text bind with a null s_ptr */
  QV_ERR_BIND_KIND = -11,    /* a bind kind other than 1, 2 or 3 */
  QV_ERR_OPTIONS = -12,      /* _ex: options of a bad size, unknown members set, limit below 0 */
  QV_ERR_BIND_COUNT = -21,   /* JSON: bind count differs from the statement's parameter count */
  QV_ERR_CANCELLED = -30,    /* _ex: the should_cancel hook asked to stop */
  /* _ex: the time limit passed */
  QV_ERR_DEADLINE_EXCEEDED = -31,
  QV_ERR_WRITE = -32, /* _stream: the write callback asked to stop */
  /* _ex: the process's SQLite memory passed the memory limit */
  QV_ERR_MEMORY_LIMIT = -33
};

/* Options of the _ex and _stream functions. The caller sets `size` to sizeof(qv_export_options) as
 * its header declares it, so the structure can grow: the library reads only the members that `size`
 * covers and takes the others as unset, and refuses (QV_ERR_OPTIONS) a size below this first
 * version's or bytes beyond the members it knows that are not zero. Start from
 * QV_EXPORT_OPTIONS_INIT, which sets the size and leaves everything else unset. */
typedef struct qv_export_options {
  size_t size;
  /* Polled on the calling thread before the rows are read and then every few thousand SQLite
   * virtual-machine instructions; non-zero ends the query with QV_ERR_CANCELLED. Must be quick
   * and must not call into the library. Null: no hook. `user` is passed through unchanged. */
  int (*should_cancel)(void* user);
  void* user;
  /* Time limit in milliseconds from the start of the call, checked at the same points; passing
   * it ends the query with QV_ERR_DEADLINE_EXCEEDED. 0: none; negative: QV_ERR_OPTIONS. */
  long long timeout_ms;
  /* The most SQLite memory the whole process may have in use while the query runs, in bytes, as
   * sqlite3_memory_used() counts it; checked every hundred or so virtual-machine instructions and
   * whenever SQLite runs out of memory. Passing it ends the query with QV_ERR_MEMORY_LIMIT. 0:
   * none; negative: QV_ERR_OPTIONS. */
  long long memory_limit_bytes;
} qv_export_options;

#define QV_EXPORT_OPTIONS_INIT \
  { sizeof(qv_export_options), NULL, NULL, 0, 0 }

/* Renders the rows of `sql` (exactly one statement) on the database at `db_path` (a file name or
 * a "file:" URI, opened read-only) as CSV: fields separated by ",", lines ended by "\n", a header
 * line of column names first when `header` is non-zero. `binds` may be null when `n_binds` is 0.
 * On QV_OK, *out points to *out_len bytes (not NUL-terminated) that the caller releases with
 * qv_sqlite_csv_free. */
QV_EXPORT_API int qv_sqlite_csv_all(const char* db_path, const char* sql, int header,
                                    const qv_bind* binds, size_t n_binds, unsigned char** out,
                                    size_t* out_len);

/* Same as qv_sqlite_csv_all, rendering one JSON array of row objects. When `err` is not null it
 * is set to null first (after the null-argument check) and, for QV_ERR_PREPARE, QV_ERR_BIND,
 * QV_ERR_STEP and QV_ERR_BIND_COUNT, to a NUL-terminated description that the caller releases
 * with qv_sqlite_csv_free. */
QV_EXPORT_API int qv_sqlite_json_all(const char* db_path, const char* sql, const qv_bind* binds,
                                     size_t n_binds, unsigned char** out, size_t* out_len,
                                     char** err);

/* qv_sqlite_csv_all and qv_sqlite_json_all with options, which may be null (then they behave as
 * the plain functions). Both take an error text pointer with the JSON function's rules; the text
 * is also set for QV_ERR_OPTIONS ("invalid options: ..."), QV_ERR_CANCELLED ("query cancelled"),
 * QV_ERR_DEADLINE_EXCEEDED ("query time limit of N ms exceeded") and QV_ERR_MEMORY_LIMIT ("query
 * memory limit of N bytes exceeded"). A query that is ended hands out no output, not even the
 * rows rendered so far; buffers and texts are released with qv_sqlite_csv_free as before. */
QV_EXPORT_API int qv_sqlite_csv_all_ex(const char* db_path, const char* sql, int header,
                                       const qv_bind* binds, size_t n_binds,
                                       const qv_export_options* options, unsigned char** out,
                                       size_t* out_len, char** err);
QV_EXPORT_API int qv_sqlite_json_all_ex(const char* db_path, const char* sql, const qv_bind* binds,
                                        size_t n_binds, const qv_export_options* options,
                                        unsigned char** out, size_t* out_len, char** err);

/* Receives the next `len` bytes (len > 0) of a streamed export. Returns 0 to go on; anything else
 * stops the export, which then returns QV_ERR_WRITE. `data` is valid during the call only. */
typedef int (*qv_write_fn)(void* user, const unsigned char* data, size_t len);

/* qv_sqlite_csv_all_ex and qv_sqlite_json_all_ex, passing the output to `write` as it is rendered
 * instead of handing over one buffer: same steps, codes, error texts and bytes, in order, one
 * call per 256 KiB chunk and a last shorter one; an empty output makes no call. `write` runs on
 * the calling thread with `write_user` passed through unchanged. `options` may be null; `write` may
 * not (QV_ERR_NULL_ARGUMENT, as for a null path or SQL text). The error text pointer follows the
 * _ex rules and is also set for QV_ERR_WRITE
 * ("write callback stopped the export").
 *
 * When `bytes_written` is not null it receives, on every return, the number of bytes passed to
 * `write` so far (the call that stopped the export included), so the caller knows whether output
 * has started. Any code but QV_OK after output started (a failing step, cancellation, the time
 * limit, the callback's stop) means the bytes passed on are an incomplete result. */
QV_EXPORT_API int qv_sqlite_csv_stream(const char* db_path, const char* sql, int header,
                                       const qv_bind* binds, size_t n_binds,
                                       const qv_export_options* options, qv_write_fn write,
                                       void* write_user, size_t* bytes_written, char** err);
QV_EXPORT_API int qv_sqlite_json_stream(const char* db_path, const char* sql, const qv_bind* binds,
                                        size_t n_binds, const qv_export_options* options,
                                        qv_write_fn write, void* write_user, size_t* bytes_written,
                                        char** err);

/* Releases an output buffer or an error text returned by any render function; null is
 * ignored. */
QV_EXPORT_API void qv_sqlite_csv_free(void* ptr);

#ifdef __cplusplus
}
#endif

#endif /* QV_EXPORT_QV_EXPORT_H_ */
