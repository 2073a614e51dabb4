/*
 * The test monitoring module. One source, built into many libraries whose compile-time variant
 * (TM_* definitions, see README.md) decides how the module loads, and whose per-instance behaviour
 * is chosen by the settings of each call. Protocol Buffers messages are encoded and decoded by
 * hand: a module must not need anything from the probe beyond momo_c_api.h.
 */
#define _POSIX_C_SOURCE 200809L
/* Each variant uses only part of the helpers below. */
#pragma GCC diagnostic ignored "-Wunused-function"

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "momo_c_api.h"

/* ---- compile-time variant -------------------------------------------------------------------- */

#ifndef TM_NAME
#error "TM_NAME (the module's name) must be defined"
#endif
#ifndef TM_VENDOR
#define TM_VENDOR "test"
#endif
/* The name in the description's meta_data; the library's name by default. */
#ifndef TM_META_NAME
#define TM_META_NAME TM_NAME
#endif
#ifndef TM_API_LEVEL
#define TM_API_LEVEL 6
#endif
#ifndef TM_INIT_STATUS
#define TM_INIT_STATUS 0
#endif
#ifndef TM_REVISION
#define TM_REVISION 1
#endif

/* How GetModuleInformationSync behaves. */
#define TM_MIM_OK 0
#define TM_MIM_FIRST_FAILS 1  /* the size query returns 3 */
#define TM_MIM_SECOND_FAILS 2 /* the buffer call returns 4 */
#define TM_MIM_SIZE_CHANGES 3 /* the buffer call reports one byte more than announced */
#define TM_MIM_SIZE_ZERO 4    /* announces 0 bytes */
#define TM_MIM_WRONG_KIND 5   /* a MomoMessage of kind 5 (a sensor result) */
#define TM_MIM_GARBAGE 6      /* bytes that do not decode */
#define TM_MIM_OVERRUN 7      /* writes 16 bytes past the announced size */
#define TM_MIM_NO_META 8      /* a description without meta_data */
#define TM_MIM_HUGE 9         /* announces 0xffffff00 bytes, writes only its start */
#ifndef TM_MIM
#define TM_MIM TM_MIM_OK
#endif

#define TM_STATUS_UNKNOWN_INSTANCE 404
#define TM_STATUS_BAD_FLAG 98
#define TM_STATUS_BUFFER_TOO_SMALL 5

/* Null until InitializeModule has run; send_bytes drops messages until then. Both values are
   atomic because any module thread may read them while they are being stored. */
static _Atomic(MomoCallback) g_callback = NULL;
static _Atomic uint64_t g_context = 0;

/* ---- a tiny Protocol Buffers writer ---------------------------------------------------------- */

typedef struct {
  /* A growable byte array. All zeros is a valid empty one, with `data` null until the first byte
     is put. Whoever holds it must call buf_free. */
  uint8_t* data;
  size_t len;
  size_t cap;
} Buf;

static void buf_put(Buf* b, const void* bytes, size_t n) {
  /* Also keeps the null `data` of an empty Buf away from memcpy. */
  if (n == 0) return;
  if (b->len + n > b->cap) {
    /* Capacity starts at 64 and doubles until the new bytes fit: with 60 bytes held in 64 and 100
       more to add, it goes to 128 and then to 256. */
    size_t cap = b->cap ? b->cap * 2 : 64;
    while (cap < b->len + n) cap *= 2;
    uint8_t* grown = realloc(b->data, cap);
    /* Running out of memory ends the process here and in the other helpers, so callers have no
       allocation failure to handle. */
    if (!grown) abort();
    b->data = grown;
    b->cap = cap;
  }
  memcpy(b->data + b->len, bytes, n);
  b->len += n;
}

/* Leaves an empty Buf that can be filled or freed again. */
static void buf_free(Buf* b) {
  free(b->data);
  b->data = NULL;
  b->len = b->cap = 0;
}

/* Writes seven bits per byte, lowest first, with the top bit set on each byte but the last: 300
   becomes 0xac 0x02. The loop body runs at least once, so 0 takes one byte, and 64 bits take at
   most ten. */
static void put_varint(Buf* b, uint64_t v) {
  uint8_t tmp[10];
  size_t n = 0;
  do {
    uint8_t byte = (uint8_t)(v & 0x7f);
    v >>= 7;
    if (v) byte |= 0x80;
    tmp[n++] = byte;
  } while (v);
  buf_put(b, tmp, n);
}

static void put_key(Buf* b, uint32_t field, uint32_t wire_type) {
  /* The low three bits hold the wire type: field 5 with type 2 gives 5 * 8 + 2 = 42, the byte
     0x2a. */
  put_varint(b, ((uint64_t)field << 3) | wire_type);
}

/* Scalars at their default are not written. */
static void put_u64(Buf* b, uint32_t field, uint64_t v) {
  if (!v) return;
  put_key(b, field, 0);
  put_varint(b, v);
}

static void put_i32(Buf* b, uint32_t field, int32_t v) {
  if (!v) return;
  put_key(b, field, 0);
  /* Sign-extended to 64 bits first, as Protocol Buffers does for int32, so -1 takes ten bytes. A
     cast straight to uint32_t would encode another value. */
  put_varint(b, (uint64_t)(int64_t)v);
}

static void put_i64(Buf* b, uint32_t field, int64_t v) {
  if (!v) return;
  put_key(b, field, 0);
  put_varint(b, (uint64_t)v);
}

static void put_bool(Buf* b, uint32_t field, int v) { put_u64(b, field, v ? 1 : 0); }

static void put_str(Buf* b, uint32_t field, const char* s) {
  /* A null string and an empty one are treated alike: neither is written. */
  size_t n = s ? strlen(s) : 0;
  if (!n) return;
  put_key(b, field, 2);
  put_varint(b, n);
  buf_put(b, s, n);
}

/* A present message is always written, even when empty. */
static void put_msg(Buf* b, uint32_t field, const Buf* m) {
  put_key(b, field, 2);
  put_varint(b, m->len);
  buf_put(b, m->data, m->len);
}

static void put_packed_i32(Buf* b, uint32_t field, const int32_t* v, size_t n) {
  if (!n) return;
  /* The length goes before the values and is not known until they are encoded, so they are
     collected in a buffer of their own. The values 9, 2, 9 in field 12 become 62 03 09 02 09. */
  Buf inner = {0};
  for (size_t i = 0; i < n; ++i) put_varint(&inner, (uint64_t)(int64_t)v[i]);
  put_msg(b, field, &inner);
  buf_free(&inner);
}

/* A oneof member that is set is always written. */
static void put_member_varint(Buf* b, uint32_t field, uint64_t v) {
  /* Unlike put_u64 this writes a 0 too, so a channel whose value is 0 still tells the reader which
     member of the oneof is set. */
  put_key(b, field, 0);
  put_varint(b, v);
}

static void put_member_double(Buf* b, uint32_t field, double d) {
  uint64_t bits;
  /* Copies the bit pattern, which the loop below then lays out lowest byte first whatever the byte
     order of the machine: 2.5 is 0x4004000000000000 and goes out as six zero bytes, 04, 40. */
  memcpy(&bits, &d, sizeof bits);
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = (uint8_t)(bits >> (8 * i));
  put_key(b, field, 1);
  buf_put(b, le, 8);
}

/* Wraps `inner` as the member `tag` of a MomoMessage. */
static Buf momo_message(uint32_t tag, const Buf* inner) {
  /* The caller owns the returned buffer and still owns `inner`, whose bytes are copied. */
  Buf out = {0};
  put_msg(&out, tag, inner);
  return out;
}

/* ---- a tiny reader for the settings blob ----------------------------------------------------- */

typedef struct {
  /* A cursor over bytes it does not own. `ok` drops to 0 at the first malformed item and no reader
     sets it back, so callers may check it after several reads; `p` never passes `end`. */
  const uint8_t* p;
  const uint8_t* end;
  int ok;
} Rd;

static uint64_t rd_varint(Rd* r) {
  uint64_t v = 0;
  /* Allows ten bytes, with shifts 0 to 63. Input that ends early, or a tenth byte that still
     announces another, clears `ok`. */
  for (int shift = 0; shift < 70; shift += 7) {
    if (r->p >= r->end) {
      r->ok = 0;
      return 0;
    }
    uint8_t byte = *r->p++;
    v |= (uint64_t)(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
  r->ok = 0;
  return 0;
}

/* Reads a length-delimited payload; returns its start and sets *n. */
static const uint8_t* rd_bytes(Rd* r, size_t* n) {
  uint64_t len = rd_varint(r);
  /* The length is compared with the bytes that remain before it is added to the pointer, so a huge
     length fails here instead of moving `p` out of the blob. The returned start points into the
     input. */
  if (!r->ok || len > (uint64_t)(r->end - r->p)) {
    r->ok = 0;
    *n = 0;
    return NULL;
  }
  const uint8_t* start = r->p;
  r->p += len;
  *n = (size_t)len;
  return start;
}

/* Steps over a field the caller has no use for, so a blob with further fields still parses. */
static void rd_skip(Rd* r, uint32_t wire_type) {
  size_t n;
  switch (wire_type) {
    case 0:
      rd_varint(r);
      break;
    case 1:
      if (r->end - r->p < 8)
        r->ok = 0;
      else
        r->p += 8;
      break;
    case 2:
      rd_bytes(r, &n);
      break;
    case 5:
      if (r->end - r->p < 4)
        r->ok = 0;
      else
        r->p += 4;
      break;
    default:
      /* Other wire types have no length known here, so there is no way to find the next field and
         the parse fails. */
      r->ok = 0;
  }
}

/* Makes a C string from bytes that have no terminator. With n = 0 the source is not read, and the
   result is an empty string, never null. */
static char* dup_n(const uint8_t* s, size_t n) {
  char* out = malloc(n + 1);
  if (!out) abort();
  if (n) memcpy(out, s, n);
  out[n] = 0;
  return out;
}

typedef struct {
  /* Both strings are on the heap and belong to the entry. */
  char* key;
  char* value;
} Kv;

typedef struct {
  /* Owns both lists and the name. After a successful parse or clone `name` is a string, possibly
     empty, and never null; after settings_free every member is zero. */
  Kv* settings;
  size_t n_settings;
  Kv* passwords;
  size_t n_passwords;
  char* name;
} Settings;

/* Takes over `key` and `value`, so the caller must not free them. Keys stay unique and keep their
   first position: a=1, b=2, a=3 ends as a=3, b=2. */
static void kv_push(Kv** items, size_t* n, char* key, char* value) {
  for (size_t i = 0; i < *n; ++i) {
    if (strcmp((*items)[i].key, key) == 0) { /* a later entry replaces an earlier one */
      free((*items)[i].value);
      free(key);
      (*items)[i].value = value;
      return;
    }
  }
  Kv* grown = realloc(*items, (*n + 1) * sizeof(Kv));
  if (!grown) abort();
  *items = grown;
  (*items)[*n].key = key;
  (*items)[*n].value = value;
  ++*n;
}

/* Decodes one map entry, with the key in field 1 and the value in field 2. Either may be absent
   and then becomes an empty string, as in Protocol Buffers maps. */
static int parse_entry(const uint8_t* p, size_t n, char** key, char** value) {
  Rd r = {p, p + n, 1};
  const uint8_t* k = NULL;
  const uint8_t* v = NULL;
  size_t kn = 0, vn = 0;
  while (r.ok && r.p < r.end) {
    uint64_t key_word = rd_varint(&r);
    uint32_t field = (uint32_t)(key_word >> 3), wt = (uint32_t)(key_word & 7);
    if (!r.ok) break;
    if (field == 1 && wt == 2)
      k = rd_bytes(&r, &kn);
    else if (field == 2 && wt == 2)
      v = rd_bytes(&r, &vn);
    else
      rd_skip(&r, wt);
  }
  /* Nothing has been allocated up to here, so on failure the caller has nothing to free and its
     two pointers stay unset. */
  if (!r.ok) return 0;
  *key = dup_n(k ? k : (const uint8_t*)"", kn);
  *value = dup_n(v ? v : (const uint8_t*)"", vn);
  return 1;
}

static void settings_free(Settings* s) {
  for (size_t i = 0; i < s->n_settings; ++i) {
    free(s->settings[i].key);
    free(s->settings[i].value);
  }
  for (size_t i = 0; i < s->n_passwords; ++i) {
    free(s->passwords[i].key);
    free(s->passwords[i].value);
  }
  free(s->settings);
  free(s->passwords);
  free(s->name);
  /* Zeroed so that a second call finds nothing to free. */
  memset(s, 0, sizeof *s);
}

/* Reads settings (field 1), passwords (4) and name (5) of a SensorDataMessage. */
static int settings_parse(const uint8_t* data, uint32_t len, Settings* out) {
  /* Starts from all zeros so that settings_free can clean up from whatever point the parse stops
     at. */
  memset(out, 0, sizeof *out);
  /* Set before parsing, because echo_text and settings_clone call strlen on the name even when the
     blob has no field 5. */
  out->name = dup_n((const uint8_t*)"", 0);
  /* A null pointer with length 0 reads as an empty blob and succeeds with no settings. */
  Rd r = {data ? data : (const uint8_t*)"", (data ? data : (const uint8_t*)"") + len, 1};
  while (r.ok && r.p < r.end) {
    uint64_t key_word = rd_varint(&r);
    uint32_t field = (uint32_t)(key_word >> 3), wt = (uint32_t)(key_word & 7);
    if (!r.ok) break;
    if ((field == 1 || field == 4 || field == 5) && wt == 2) {
      size_t n;
      const uint8_t* p = rd_bytes(&r, &n);
      if (!r.ok) break;
      if (field == 5) {
        /* The name may occur more than once; the last one stays, and the earlier copy is freed. */
        free(out->name);
        out->name = dup_n(p, n);
        continue;
      }
      char *k, *v;
      if (!parse_entry(p, n, &k, &v)) {
        r.ok = 0;
        break;
      }
      if (field == 1)
        kv_push(&out->settings, &out->n_settings, k, v);
      else
        kv_push(&out->passwords, &out->n_passwords, k, v);
    } else {
      rd_skip(&r, wt);
    }
  }
  /* On failure everything is freed already, so callers return at once without calling
     settings_free. */
  if (!r.ok) settings_free(out);
  return r.ok;
}

/* A deep copy: the two structures share no strings and are freed independently. */
static void settings_clone(const Settings* from, Settings* to) {
  memset(to, 0, sizeof *to);
  to->name = dup_n((const uint8_t*)from->name, strlen(from->name));
  for (size_t i = 0; i < from->n_settings; ++i)
    kv_push(&to->settings, &to->n_settings,
            dup_n((const uint8_t*)from->settings[i].key, strlen(from->settings[i].key)),
            dup_n((const uint8_t*)from->settings[i].value, strlen(from->settings[i].value)));
  for (size_t i = 0; i < from->n_passwords; ++i)
    kv_push(&to->passwords, &to->n_passwords,
            dup_n((const uint8_t*)from->passwords[i].key, strlen(from->passwords[i].key)),
            dup_n((const uint8_t*)from->passwords[i].value, strlen(from->passwords[i].value)));
}

/* The result points into `s` or is the fallback itself, so it must not be freed and is valid only
   as long as `s` is. A null `s` gives the fallback. */
static const char* get(const Settings* s, const char* key, const char* fallback) {
  for (size_t i = 0; s && i < s->n_settings; ++i)
    if (strcmp(s->settings[i].key, key) == 0) return s->settings[i].value;
  return fallback;
}

static const char* get_op(const Settings* s, const char* op, const char* what,
                          const char* fallback) {
  char key[128];
  /* Joins the two parts, so "scan" and "emit" look up the key "scan.emit". */
  snprintf(key, sizeof key, "%s.%s", op, what);
  return get(s, key, fallback);
}

static int64_t to_i64(const char* text, int64_t fallback) {
  /* Only missing or empty text gives the fallback. Text that does not start with a number gives 0,
     and "12ab" gives 12. */
  if (!text || !*text) return fallback;
  return strtoll(text, NULL, 10);
}

/* ---- the callback ---------------------------------------------------------------------------- */

static void send_bytes(const uint8_t* data, uint32_t len) {
  /* Loaded once, so that the null test and the call use the same pointer, and before the context,
     the reverse of the order in which InitializeModule stores them. */
  MomoCallback cb = atomic_load(&g_callback);
  if (cb) cb(atomic_load(&g_context), data, len);
}

static void send(const Buf* message) {
  /* An empty message goes out with a real pointer and length 0, so that a null pointer reaches the
     callback only through the "null" emit kind. */
  static const uint8_t none = 0;
  send_bytes(message->data ? message->data : &none, (uint32_t)message->len);
}

static void send_log(int runtime, uint32_t sensor_id, int32_t severity, const char* text) {
  /* Built from the inside out, since each level needs the length of the one it wraps: the entry
     goes into a context, the context into the log, the log into member 8. A runtime line takes
     member 1 and has no sensor id; a sensor line takes member 2 and carries one. */
  Buf entry = {0}, context = {0}, log = {0};
  put_i32(&entry, 1, severity);
  put_str(&entry, 2, text);
  put_msg(&context, 1, &entry);
  if (!runtime) put_u64(&context, 2, sensor_id);
  put_msg(&log, runtime ? 1 : 2, &context);
  Buf message = momo_message(8, &log);
  send(&message);
  buf_free(&message);
  buf_free(&log);
  buf_free(&context);
  buf_free(&entry);
}

/* ---- the description ------------------------------------------------------------------------- */

static void put_map_entry(Buf* b, uint32_t field, const char* key, const Buf* value) {
  /* A map field is encoded as a repeated message with the key in field 1 and the value in field 2,
     so each call adds one entry. An empty value is left out. */
  Buf entry = {0};
  put_str(&entry, 1, key);
  if (value && value->len) put_msg(&entry, 2, value);
  put_msg(b, field, &entry);
  buf_free(&entry);
}

static void put_sensor(Buf* mim, const char* name, const char* display, const int32_t* flags,
                       size_t n_flags) {
  /* The name is written twice, as the key of the map entry and inside the value. */
  Buf info = {0};
  put_str(&info, 1, name);
  put_str(&info, 2, display);
  put_packed_i32(&info, 12, flags, n_flags);
  put_map_entry(mim, 6, name, &info);
  buf_free(&info);
}

static void put_named(Buf* mim, uint32_t field, const char* name) {
  Buf info = {0};
  put_str(&info, 1, name);
  put_map_entry(mim, field, name, &info);
  buf_free(&info);
}

/* The module's description, as the MomoMessage it answers GetModuleInformationSync with. */
static Buf description(void) {
  Buf mim = {0};
  put_u64(&mim, 2, TM_REVISION);
#if TM_MIM != TM_MIM_NO_META
  Buf meta = {0};
  put_str(&meta, 1, TM_VENDOR);
  put_str(&meta, 2, TM_META_NAME);
  put_str(&meta, 3, "Test module " TM_NAME);
  put_str(&meta, 4, "A monitoring module for the probe's tests");
  put_str(&meta, 6, "1.0");
  put_msg(&mim, 3, &meta);
  buf_free(&meta);
#endif
  static const int32_t basic_flags[] = {3};
  static const int32_t persistent_flags[] = {9, 2, 9};
  put_sensor(&mim, "basic", "Basic sensor", basic_flags, 1);
  put_sensor(&mim, "persistent", "Sensor with persistent data", persistent_flags, 3);
  /* The empty display name and empty flag list are both left out, so this sensor's entry holds
     nothing but its name. */
  put_sensor(&mim, "plain", "", NULL, 0);
  put_named(&mim, 8, "discover");
  put_named(&mim, 11, "connect");
  Buf message = momo_message(9, &mim);
  buf_free(&mim);
  return message;
}

/* ---- messages a module sends ----------------------------------------------------------------- */

static void put_channels(Buf* result, const char* spec) {
  /* "<id>=<i|u|d>:<value>,..."; "none" sends no channel. */
  if (strcmp(spec, "none") == 0) return;
  /* strtok_r writes into the text it splits, and `spec` may belong to the settings, so it works on
     a copy. */
  char* copy = dup_n((const uint8_t*)spec, strlen(spec));
  char* save = NULL;
  for (char* item = strtok_r(copy, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
    char type = 'i';
    long long id = 0;
    char value[64] = {0};
    /* "1=d:2.5" gives id 1, type 'd' and value "2.5". An item that does not match is skipped; a
       type letter other than u or d is taken as i. */
    if (sscanf(item, "%lld=%c:%63s", &id, &type, value) != 3) continue;
    Buf info = {0};
    put_i32(&info, 1, (int32_t)id);
    if (type == 'u')
      put_member_varint(&info, 4, strtoull(value, NULL, 10));
    else if (type == 'd')
      put_member_double(&info, 5, strtod(value, NULL));
    else
      put_member_varint(&info, 3, (uint64_t)strtoll(value, NULL, 10));
    put_msg(result, 5, &info);
    buf_free(&info);
  }
  free(copy);
}

/* The settings as the module saw them: "name=<n>|<key>=<value>...|pw:<key>=<value>...". */
static char* echo_text(const Settings* s) {
  /* Name "x", setting a=1 and password b=2 give "name=x|a=1|pw:b=2". The caller frees the returned
     text. */
  Buf text = {0};
  buf_put(&text, "name=", 5);
  buf_put(&text, s->name, strlen(s->name));
  for (size_t i = 0; i < s->n_settings; ++i) {
    buf_put(&text, "|", 1);
    buf_put(&text, s->settings[i].key, strlen(s->settings[i].key));
    buf_put(&text, "=", 1);
    buf_put(&text, s->settings[i].value, strlen(s->settings[i].value));
  }
  for (size_t i = 0; i < s->n_passwords; ++i) {
    buf_put(&text, "|pw:", 4);
    buf_put(&text, s->passwords[i].key, strlen(s->passwords[i].key));
    buf_put(&text, "=", 1);
    buf_put(&text, s->passwords[i].value, strlen(s->passwords[i].value));
  }
  /* Appends the terminating zero of the empty literal, which turns the buffer into a C string. */
  buf_put(&text, "", 1);
  return (char*)text.data;
}

/* A SensorResultMessage of the instance, as a whole MomoMessage. */
static Buf encode_result(uint32_t id, const Settings* s, const char* echo) {
  Buf inner = {0};
  put_i32(&inner, 1, (int32_t)to_i64(get(s, "result.response", NULL), 0));
  put_i32(&inner, 2, (int32_t)id);
  /* A non-null `echo` takes the place of the configured message. Setting "result.message" to an
     empty text leaves the field out, since put_str skips empty strings. */
  put_str(&inner, 3, echo ? echo : get(s, "result.message", "ok #:status"));
  put_i32(&inner, 4, (int32_t)to_i64(get(s, "result.error_code", NULL), 0));
  /* The default sends one channel of each type, so a plain scan exercises all three value members. */
  put_channels(&inner, get(s, "result.channels", "1=i:42,2=u:7,3=d:2.5"));
  put_i64(&inner, 7, to_i64(get(s, "result.timestamp", NULL), 0));
  Buf message = momo_message(5, &inner);
  buf_free(&inner);
  return message;
}

static void emit_one(const char* kind, uint32_t id, const Settings* s, uint32_t zero) {
  /* Branches that build a message fall through to the shared send and free at the end. Those that
     send for themselves return early, which leaks nothing because both buffers are still empty
     then. */
  Buf inner = {0};
  Buf message = {0};
  int32_t sid = (int32_t)id;
  if (strcmp(kind, "result") == 0 || strcmp(kind, "echo") == 0) {
    char* echo = strcmp(kind, "echo") == 0 ? echo_text(s) : NULL;
    message = encode_result(id, s, echo);
    /* Null for the kind "result", and free accepts that. */
    free(echo);
  } else if (strcmp(kind, "progress") == 0) {
    put_u64(&inner, 1, (uint64_t)to_i64(get(s, "progress.request_id", NULL), 0));
    put_i32(&inner, 2, sid);
    put_i32(&inner, 3, (int32_t)to_i64(get(s, "progress.percent", NULL), 50));
    put_str(&inner, 4, get(s, "progress.message", "half #:way"));
    message = momo_message(3, &inner);
  } else if (strcmp(kind, "meta_result") == 0) {
    char text[64];
    /* Puts the `zero` argument into the text so that a test can see which value arrived. It shows
       only when "meta_result.message" is not set. */
    snprintf(text, sizeof text, "metascan arg %u", (unsigned)zero);
    Buf entry = {0}, row = {0};
    put_str(&entry, 1, "address");
    put_str(&entry, 2, "10.0.0.1");
    put_msg(&row, 1, &entry);
    put_str(&row, 2, get(s, "meta_result.row", "#:row"));
    put_i32(&inner, 1, (int32_t)to_i64(get(s, "meta_result.response", NULL), 0));
    put_u64(&inner, 2, (uint64_t)to_i64(get(s, "meta_result.request_id", NULL), 0));
    put_i32(&inner, 3, sid);
    put_str(&inner, 4, get(s, "meta_result.message", text));
    put_msg(&inner, 5, &row);
    buf_free(&entry);
    buf_free(&row);
    message = momo_message(10, &inner);
  } else if (strcmp(kind, "check_result") == 0) {
    put_i32(&inner, 2, sid);
    /* Anything but "0" counts as success here, while "channel.lookup_external" below needs exactly
       "1". */
    put_bool(&inner, 3, strcmp(get(s, "check.success", "1"), "0") != 0);
    message = momo_message(11, &inner);
  } else if (strcmp(kind, "persistent") == 0) {
    put_i32(&inner, 1, sid);
    put_str(&inner, 2, get(s, "persistent.key", "counter"));
    put_str(&inner, 3, get(s, "persistent.value", "1"));
    message = momo_message(6, &inner);
  } else if (strcmp(kind, "channel") == 0) {
    Buf unit = {0};
    put_i32(&unit, 1, 1);
    put_i32(&inner, 1, sid);
    put_i32(&inner, 2, (int32_t)to_i64(get(s, "channel.id", NULL), 1));
    put_str(&inner, 3, get(s, "channel.name", "latency"));
    put_str(&inner, 4, get(s, "channel.display", ""));
    put_msg(&inner, 6, &unit);
    put_str(&inner, 19, get(s, "channel.lookup", ""));
    put_bool(&inner, 22, strcmp(get(s, "channel.lookup_external", "0"), "1") == 0);
    buf_free(&unit);
    message = momo_message(7, &inner);
  } else if (strcmp(kind, "log_runtime") == 0 || strcmp(kind, "log_sensor") == 0) {
    /* The two kinds first differ at index 4, 'r' against 's', and that letter picks a runtime or a
       sensor line. */
    send_log(kind[4] == 'r', id, (int32_t)to_i64(get(s, "log.severity", NULL), 6),
             get(s, "log.message", "a line #:of the module"));
    return;
  } else if (strcmp(kind, "mim") == 0) {
    message = description();
  } else if (strcmp(kind, "garbage") == 0) {
    static const uint8_t garbage[] = {0x2a, 0x05, 0x10};
    /* Goes straight to the callback without the writer, so the bytes arrive exactly as listed. */
    send_bytes(garbage, sizeof garbage);
    return;
  } else if (strcmp(kind, "empty") == 0) {
    static const uint8_t none = 0;
    /* A valid pointer with length 0; the kind "null" below passes a null pointer instead. The test
       recorder tells them apart by its null_data flag. */
    send_bytes(&none, 0);
    return;
  } else if (strcmp(kind, "null") == 0) {
    send_bytes(NULL, 0);
    return;
  } else {
    char text[160];
    /* Reported as a log line, so that a misspelt kind shows up in the test's record. The precision
       of 64 keeps a long name from crowding the buffer. */
    snprintf(text, sizeof text, "unknown emit kind %.64s", kind);
    send_log(1, 0, 3, text);
    return;
  }
  send(&message);
  buf_free(&message);
  buf_free(&inner);
}

/* Sends the kinds one after another on the calling thread: "result,echo" sends two messages in
   that order. Empty items between commas are skipped by strtok_r. */
static void emit_list(const char* list, uint32_t id, const Settings* s, uint32_t zero) {
  if (!list || !*list) return;
  char* copy = dup_n((const uint8_t*)list, strlen(list));
  char* save = NULL;
  for (char* kind = strtok_r(copy, ",", &save); kind; kind = strtok_r(NULL, ",", &save))
    emit_one(kind, id, s, zero);
  free(copy);
}

/* ---- operations ------------------------------------------------------------------------------ */

static void sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  /* 1500 ms becomes 1 s and 500000000 ns; the nanosecond part must stay below one second. */
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  /* When a signal interrupts the sleep, nanosleep stores the remaining time in the same structure,
     so the next round sleeps only for the rest. */
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static void hang(const char* how) {
  if (!how || !*how) return;
  if (strcmp(how, "forever") == 0) {
    /* Never returns, so the thread that made the call stays in it. */
    for (;;) sleep_ms(1000);
  }
  /* any other value names a file whose existence releases the call */
  while (access(how, F_OK) != 0) sleep_ms(2);
}

typedef struct {
  /* Borrows its pointers from run_op, which joins the thread before either the job or the settings
     go away. */
  const char* list;
  uint32_t id;
  const Settings* settings;
  uint32_t zero;
} ThreadEmit;

static void* thread_emit_main(void* arg) {
  ThreadEmit* job = arg;
  emit_list(job->list, job->id, job->settings, job->zero);
  return NULL;
}

/* Sends `count` sensor results whose message is "n <k>", k = first, first + 1, ..., at `rate`
 * per second on a fixed schedule (a late send does not shift the ones after it), so that a
 * reader of the stream can count exactly what was lost or stored twice. */
static void emit_numbered(uint32_t id, int64_t first, int64_t count, int64_t rate) {
  if (rate <= 0) rate = 1000;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int64_t k = 0; k < count; ++k) {
    /* Worked out from the start and not from the previous send: at 1000 per second, k = 1500 is
       due 1.5 s after the start, however late the others were. */
    const int64_t at_ns = k * 1000000000LL / rate;
    struct timespec due = {start.tv_sec + (time_t)(at_ns / 1000000000LL),
                           start.tv_nsec + (long)(at_ns % 1000000000LL)};
    /* Carries a full second over, as tv_nsec must stay below 1000000000: 0.8 s + 0.5 s becomes 1 s
       and 300000000 ns. */
    if (due.tv_nsec >= 1000000000L) {
      due.tv_sec += 1;
      due.tv_nsec -= 1000000000L;
    }
    /* The deadline is absolute, so an interrupted sleep is repeated with the same value. A
       deadline already past returns at once, which lets late sends catch up. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) {
    }
    char text[32];
    snprintf(text, sizeof text, "n %lld", (long long)(first + k));
    Buf inner = {0};
    put_i32(&inner, 2, (int32_t)id);
    put_str(&inner, 3, text);
    Buf message = momo_message(5, &inner);
    send(&message);
    buf_free(&message);
    buf_free(&inner);
  }
}

typedef struct {
  /* Shared by all threads of one flood, which only read it. */
  Buf result;
  long count;
} Flood;

static void* flood_main(void* arg) {
  const Flood* flood = arg;
  for (long n = 0; n < flood->count; ++n) send(&flood->result);
  return NULL;
}

/* "<threads>x<count>": that many module threads at once each report the instance's result
   `count` times, encoded once beforehand so that the module itself costs next to nothing. The
   call waits for every thread. */
static void flood(const char* spec, uint32_t id, const Settings* s) {
  if (!spec || !*spec) return;
  char* times = NULL;
  long threads = strtol(spec, &times, 10);
  /* "4x1000" means four threads with 1000 sends each. Without the 'x' the count is 0, and nothing
     is sent. */
  long count = (times && *times == 'x') ? strtol(times + 1, NULL, 10) : 0;
  if (threads <= 0 || count <= 0) return;
  /* Must not exceed the size of the array `started` below. */
  if (threads > 256) threads = 256;
  Flood job = {encode_result(id, s, NULL), count};
  pthread_t started[256];
  long running = 0;
  /* The index moves on only when a thread was created, so the array has no gaps and the join loop
     covers exactly the threads that run. */
  for (long t = 0; t < threads; ++t)
    if (pthread_create(&started[running], NULL, flood_main, &job) == 0) ++running;
  for (long t = 0; t < running; ++t) pthread_join(started[t], NULL);
  /* Only after the joins, because the threads read this buffer until they end. */
  buf_free(&job.result);
}

/* The behaviour of one call, from the keys "<op>.*" of the settings. */
static int32_t run_op(const char* op, uint32_t id, const Settings* s, const char* default_emit,
                      uint32_t zero) {
  /* The steps run in a fixed order: what "emit" lists is sent before the call can sleep or hang,
     and what "emit_after" lists once it is released. Without any keys only the default list is
     sent, and the status is 0. */
  emit_list(get_op(s, op, "emit", default_emit), id, s, zero);
  const char* threaded = get_op(s, op, "thread_emit", NULL);
  if (threaded && *threaded) {
    ThreadEmit job = {threaded, id, s, zero};
    pthread_t thread;
    /* Joined at once because `job` lives on this stack. The messages come from another thread, yet
       still within the call. */
    if (pthread_create(&thread, NULL, thread_emit_main, &job) == 0) pthread_join(thread, NULL);
  }
  flood(get_op(s, op, "flood", NULL), id, s);
  sleep_ms(to_i64(get_op(s, op, "sleep_ms", NULL), 0));
  hang(get_op(s, op, "hang", NULL));
  emit_numbered(id, to_i64(get_op(s, op, "numbered_first", NULL), 1),
                to_i64(get_op(s, op, "numbered", NULL), 0),
                to_i64(get_op(s, op, "numbered_rate", NULL), 1000));
  emit_list(get_op(s, op, "emit_after", NULL), id, s, zero);
  return (int32_t)to_i64(get_op(s, op, "status", NULL), 0);
}

typedef struct Instance {
  /* A node of the instance list. It owns its settings, and the list owns the node. */
  uint32_t id;
  Settings settings;
  struct Instance* next;
} Instance;

/* Guards the list and the settings in its nodes. It is held only for a lookup or a change of
   links, never during a callback. */
static pthread_mutex_t g_instances_mutex = PTHREAD_MUTEX_INITIALIZER;
static Instance* g_instances = NULL;

/* A copy of the instance's settings, so that no lock is held while the call runs. */
static int instance_settings(uint32_t id, Settings* out) {
  int found = 0;
  pthread_mutex_lock(&g_instances_mutex);
  for (Instance* i = g_instances; i; i = i->next) {
    if (i->id == id) {
      /* Cloned while the mutex is held, since another thread could remove and free the node right
         after. When 1 is returned the caller must free the copy; when 0 is returned `out` was not
         touched. */
      settings_clone(&i->settings, out);
      found = 1;
      break;
    }
  }
  pthread_mutex_unlock(&g_instances_mutex);
  return found;
}

static void instance_remove(uint32_t id) {
  pthread_mutex_lock(&g_instances_mutex);
  /* Walks the links instead of the nodes, so removing the head needs no special case. An unknown
     id changes nothing. */
  for (Instance** link = &g_instances; *link; link = &(*link)->next) {
    if ((*link)->id == id) {
      Instance* gone = *link;
      *link = gone->next;
      settings_free(&gone->settings);
      free(gone);
      break;
    }
  }
  pthread_mutex_unlock(&g_instances_mutex);
}

static void instance_put(uint32_t id, const Settings* s) {
  /* Drops an earlier instance with the same id, so ids stay unique. instance_remove locks the
     mutex itself and so must run before the lock below. */
  instance_remove(id);
  Instance* added = calloc(1, sizeof *added);
  if (!added) abort();
  added->id = id;
  settings_clone(s, &added->settings);
  pthread_mutex_lock(&g_instances_mutex);
  added->next = g_instances;
  g_instances = added;
  pthread_mutex_unlock(&g_instances_mutex);
}

/* Logs the failed lookup and returns the status that the calling operation passes on. */
static int32_t unknown_instance(const char* op, uint32_t id) {
  char text[96];
  snprintf(text, sizeof text, "%s: unknown instance %u", op, (unsigned)id);
  send_log(1, 0, 3, text);
  return TM_STATUS_UNKNOWN_INSTANCE;
}

/* ---- load-time symbols ----------------------------------------------------------------------- */

#ifndef TM_NO_API_LEVEL
uint32_t GetApiLevel(void) { return TM_API_LEVEL; }
#endif

#ifdef TM_CHATTER
/* Keeps calling back for as long as the process lives, whatever the probe thought of us. */
static void* chatter_main(void* arg) {
  (void)arg;
  /* Has no exit. The running number lets a reader tell one line from the next. */
  for (unsigned long n = 0;; ++n) {
    char text[64];
    snprintf(text, sizeof text, "chatter %lu", n);
    send_log(1, 0, 7, text);
    sleep_ms(5);
  }
  return NULL;
}
#endif

#ifndef TM_NO_INIT
int32_t InitializeModule(uint64_t context, MomoCallback callback) {
  /* The context is stored before the callback, so a thread that sees the callback for the first
     time also finds its context. */
  atomic_store(&g_context, context);
  atomic_store(&g_callback, callback);
  char text[160];
  snprintf(text, sizeof text, "init %s.%s context %llu", TM_VENDOR, TM_META_NAME,
           (unsigned long long)context);
  /* Works only after both stores above. It is sent whatever status is returned below, so a test
     can see that a refused module was initialized. */
  send_log(1, 0, 7, text);
#ifdef TM_CHATTER
  static atomic_flag started = ATOMIC_FLAG_INIT;
  /* Starts one thread per loaded library, even when InitializeModule is called again. */
  if (!atomic_flag_test_and_set(&started)) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, chatter_main, NULL) == 0) pthread_detach(thread);
  }
#endif
  return TM_INIT_STATUS;
}
#endif

#ifndef TM_NO_MIM_SYNC
int32_t GetModuleInformationSync(uint8_t* buffer, uint32_t* size, uint32_t flag) {
  static atomic_uint calls = 0;
  char text[128];
  /* Logged ahead of the argument check, so refused calls show up too. The number starts at 0 and
     counts up, which lets a test tell the size query from the buffer call. */
  snprintf(text, sizeof text, "mim call %u buffer %s size %u flag %u", atomic_fetch_add(&calls, 1),
           buffer ? "set" : "null", size ? (unsigned)*size : 0u, (unsigned)flag);
  send_log(1, 0, 7, text);
  if (flag != MOMO_MODULE_INFORMATION_SYNC_FLAG || !size) return TM_STATUS_BAD_FLAG;

  Buf encoded;
#if TM_MIM == TM_MIM_WRONG_KIND
  {
    Buf result = {0};
    put_i32(&result, 2, 1);
    encoded = momo_message(5, &result);
    buf_free(&result);
  }
#elif TM_MIM == TM_MIM_GARBAGE
  encoded = (Buf){0};
  buf_put(&encoded, "\x4a\x7f\x00", 3); /* kind 9 claiming 127 bytes that are not there */
#else
  /* Built only from compile-time values, so both calls get the same bytes and the announced size
     still fits. */
  encoded = description();
#endif
  uint32_t length = (uint32_t)encoded.len;
#if TM_MIM == TM_MIM_SIZE_ZERO
  length = 0;
#elif TM_MIM == TM_MIM_HUGE
  /* Keeps the real length, since `length` now holds the announced one and must not be used to
     copy. */
  const uint32_t written = length;
  length = 0xffffff00u;
#endif

  int32_t status = 0;
  /* A null buffer asks for the size. The caller then comes back with a buffer and its capacity in
     *size. */
  if (!buffer) {
#if TM_MIM == TM_MIM_FIRST_FAILS
    status = 3;
#endif
    *size = length;
  } else {
#if TM_MIM == TM_MIM_SECOND_FAILS
    status = 4;
#elif TM_MIM == TM_MIM_SIZE_CHANGES
    /* Copies no more than the buffer holds; only the size reported afterwards is off by one. */
    memcpy(buffer, encoded.data, *size < length ? *size : length);
    *size = length + 1;
#elif TM_MIM == TM_MIM_HUGE
    /* Touches only what it writes; the rest of the announced size stays as the probe left it. */
    if (*size != length) {
      status = TM_STATUS_BUFFER_TOO_SMALL;
    } else {
      memcpy(buffer, encoded.data, written);
    }
#elif TM_MIM == TM_MIM_OVERRUN
    /* A faulty module: writes past the end of the buffer it was given. */
    memcpy(buffer, encoded.data, length);
    memset(buffer + length, 0x5a, 16);
#else
    /* A larger buffer is accepted, and *size is lowered to the bytes written. With one that is too
       small, neither the buffer nor *size is changed. */
    if (*size < length) {
      status = TM_STATUS_BUFFER_TOO_SMALL;
    } else {
      memcpy(buffer, encoded.data, length);
      *size = length;
    }
#endif
  }
  buf_free(&encoded);
  return status;
}
#endif

#ifndef TM_MINIMAL
/* These two exist only as symbols for the loader to find; instances are not released here.
   TM_MINIMAL leaves them out, together with the metascan and the check. */
void CleanupModule(void) {}
int32_t GetModuleInformation(void) { return 0; }
#endif

/* ---- operations ------------------------------------------------------------------------------ */

#ifdef TM_FAST
/* Does nothing but answer each scan with one small result: the cost of the probe's side alone. */
int32_t CreateSensorInstance(uint32_t id, const uint8_t* settings, uint32_t settings_length) {
  (void)id;
  (void)settings;
  (void)settings_length;
  return 0;
}
int32_t DestroySensorInstance(uint32_t id) {
  (void)id;
  return 0;
}
int32_t ExecuteSensorScan(uint32_t id) {
  /* Fixed buffers on the stack replace the writer and its allocations. The key and at most ten
     varint bytes make 11, and the two header bytes bring the message to 13. */
  uint8_t result[16];
  uint8_t inner[12];
  size_t n = 0;
  inner[n++] = 0x10; /* sensor_id */
  /* The same sign extension and varint loop as put_i32 and put_varint. Id 7 gives 10 07, and the
     whole message is 2a 02 10 07. Id 0 is written as well. */
  uint64_t v = (uint64_t)(int64_t)(int32_t)id;
  do {
    uint8_t byte = (uint8_t)(v & 0x7f);
    v >>= 7;
    if (v) byte |= 0x80;
    inner[n++] = byte;
  } while (v && n < 11);
  result[0] = 0x2a;
  /* One byte is enough for the length, as n is at most 11 and a varint takes one byte up to 127. */
  result[1] = (uint8_t)n;
  memcpy(result + 2, inner, n);
  send_bytes(result, (uint32_t)(n + 2));
  return 0;
}
#else
int32_t CreateSensorInstance(uint32_t id, const uint8_t* settings, uint32_t settings_length) {
  Settings s;
  if (!settings_parse(settings, settings_length, &s)) {
    send_log(1, 0, 3, "create: settings do not decode");
    return 400;
  }
  int32_t status = run_op("create", id, &s, "", 0);
  /* Stored only when the call succeeds, so a "create.status" other than 0 registers nothing. It
     comes last, so the new settings cannot be found while the call still runs. */
  if (status == 0) instance_put(id, &s);
  settings_free(&s);
  return status;
}

int32_t DestroySensorInstance(uint32_t id) {
  Settings s;
  /* Works on a copy, so a scan of the same id on another thread keeps its own settings when the
     node is removed. */
  if (!instance_settings(id, &s)) return unknown_instance("destroy", id);
  int32_t status = run_op("destroy", id, &s, "", 0);
  /* A "destroy.status" other than 0 keeps the instance, which can then be scanned or destroyed
     again. */
  if (status == 0) instance_remove(id);
  settings_free(&s);
  return status;
}

int32_t ExecuteSensorScan(uint32_t id) {
  Settings s;
  if (!instance_settings(id, &s)) return unknown_instance("scan", id);
  /* Without a "scan.emit" key each scan sends one result. An empty value for that key sends none. */
  int32_t status = run_op("scan", id, &s, "result", 0);
  settings_free(&s);
  return status;
}
#endif

#ifndef TM_MINIMAL
int32_t ExecuteMetaScan(uint32_t id, uint32_t zero, const uint8_t* settings,
                        uint32_t settings_length) {
  Settings s;
  /* The settings come with the call and the instance list is not consulted, so `id` needs no
     earlier create. Bad settings return 400 without a log line, unlike in CreateSensorInstance. */
  if (!settings_parse(settings, settings_length, &s)) return 400;
  int32_t status = run_op("metascan", id, &s, "meta_result", zero);
  settings_free(&s);
  return status;
}

int32_t ExecuteCheck(uint32_t id, const uint8_t* settings, uint32_t settings_length) {
  Settings s;
  if (!settings_parse(settings, settings_length, &s)) return 400;
  /* Sends one check result by default, which reports success unless "check.success" is "0". The
     returned status is set separately by "check.status". */
  int32_t status = run_op("check", id, &s, "check_result", 0);
  settings_free(&s);
  return status;
}
#endif
