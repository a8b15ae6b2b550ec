// Upload receiver: writes the body of /upload, piece by piece as it arrives,
// into the job file and drops each piece from memory at once, so a job of
// any size passes without being held.
//
// One upload at a time: the process has one job file. The receiver remembers
// which connection owns the upload in progress; a second upload is refused
// until the first ends or its connection closes. A connection's close is its
// last event, after every chunk the HTTP layer raises at the close, so an
// owner that closes without a last chunk is seen there.
#include <stdint.h>
#include <stdio.h>

#include "config.h"
#include "routes.h"

#define JOB_FILE DEVICE_DIR "/gcode.nc"

static FILE *s_fp;               // the job file while receiving
static bool s_receiving;         // an upload is in progress
static bool s_failed;            // a write failed: nothing more is written
static unsigned long s_owner_id; // connection that owns the upload
// The device's fixed progress format: one line per chunk event, counting
// 1, 3, 5, ..., so the counter advances by two per event.
static uint64_t s_chunk_num;

// Closes the job file; false when the medium did not take every byte.
static bool finish_file(void) {
  bool ok = !s_failed;
  if (s_fp != NULL && fclose(s_fp) != 0) ok = false;
  s_fp = NULL;
  s_receiving = false;
  s_failed = false;
  s_chunk_num = 0;
  if (!ok) TQ_ERROR(("%s: job file could not be written", JOB_FILE));
  return ok;
}

// The handler data of a connection whose upload was refused: the user
// handler's own per-connection word, null on every other connection.
static char s_refused;

// Answers and closes a connection whose upload cannot be taken. Its later
// pieces are still deleted, so no message event adds a second answer.
static void refuse(tq_conn *c, tq_http_msg *hm, int status, const char *text) {
  tq_http_reply(c, status, "", "%s\n", text);
  c->draining = 1;
  c->handler_data = &s_refused;
  tq_http_delete_chunk(c, hm);
}

static bool start_upload(tq_conn *c, tq_http_msg *hm) {
  // "e": the programs the service starts must not inherit the job file.
  s_fp = fopen(JOB_FILE, "we");
  if (s_fp == NULL) {
    TQ_ERROR(("%s: cannot open job file", JOB_FILE));
    refuse(c, hm, 500, "job file could not be written");
    return false;
  }
  s_receiving = true;
  s_failed = false;
  s_owner_id = c->id;
  s_chunk_num = 0;
  return true;
}

static void write_piece(tq_str piece) {
  if (s_failed || piece.len == 0) return;
  if (fwrite(piece.ptr, 1, piece.len, s_fp) != piece.len) {
    s_failed = true;
    TQ_ERROR(("%s: write failed", JOB_FILE));
  }
}

bool upload_chunk(tq_conn *c, tq_http_msg *hm) {
  if (c->handler_data == &s_refused) {  // drop the rest of its body
    tq_http_delete_chunk(c, hm);
    return false;
  }
  if (s_receiving && c->id != s_owner_id) {
    refuse(c, hm, 409, "an upload is already in progress");
    return false;
  }
  if (!s_receiving && !start_upload(c, hm)) return false;

  s_chunk_num++;
  printf("%llu\n", (unsigned long long) s_chunk_num);
  s_chunk_num++;
  write_piece(hm->chunk);
  tq_http_delete_chunk(c, hm);
  if (hm->chunk.len != 0) return false;

  if (!finish_file()) {
    tq_http_reply(c, 500, "", "job file could not be written\n");
    return false;
  }
  tq_http_reply(c, 200, "", "ok\n");
  return true;
}

// A chunked upload whose client went away before its last chunk: keep the
// bytes received so far.
void upload_closed(tq_conn *c) {
  if (s_receiving && c->id == s_owner_id) finish_file();
}
