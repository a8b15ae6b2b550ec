// The open-file cache: the descriptors of the files of tq_fs_posix served
// lately stay open, so that a file asked for again costs no open and no
// close. An entry is found by the identity a fresh stat of the request's path
// reports (device, inode, size, modification time): a file renamed over
// (another inode) or rewritten (another size or time) is never read through
// an old descriptor. While an entry is held open the kernel keeps its inode,
// so no other file can show up with the same device and inode meanwhile.
// Each entry also remembers a hash of the name it was opened by: when that
// name is found to stand for another file (or for none), the old descriptor
// goes at once instead of holding a replaced file's storage until it is the
// least recently used.
//
// The bytes of a few small files are kept as well, so that answering one of
// them reads nothing. They are the file's only while its stat still shows
// the identity above and the same status change time (ctime), which every
// change of the file's content sets to the kernel's clock and no caller can
// set back. That time has a granularity of up to a second: a file changed
// within the second of the stat that validates it could change again with
// the same ctime. So the bytes are kept only of a file whose ctime is
// SETTLED_S before the clock when they are read: any later change then
// shows a later ctime than the kept one.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

// Entries of the cache. Each holds a descriptor; the loop refuses accepted
// descriptors from TQ_MAX_FD on, so these count against connections.
static constexpr int TQ_FCACHE_SLOTS = 16;
// Files whose bytes are kept, and the largest kept: a device's interface is
// a few small, often-served files (icons, styles, small scripts), and 8 of
// 4 KiB cost 32 KiB of memory only once used. A file of this size goes in
// one send with its head.
static constexpr int KEPT_FILES = 8;
static constexpr uint32_t KEPT_SIZE = 4096;
// Seconds between a file's last change and a read of it that is kept; see
// above. More than the granularity of any file system's times.
static constexpr uint32_t SETTLED_S = 2;

struct fcache_entry {
  uint64_t dev, ino;
  uint32_t size, mtime;
  uint32_t ctime;      // of the stat that last found it: validates kept bytes
  uint32_t name_hash;  // of the path it was opened by
  int fd;
  unsigned long used;  // the clock at the last use: the smallest goes first
  uint16_t users;      // open files reading through fd (fewer than TQ_MAX_FD)
  int8_t kept;         // block of s_kept holding the file's bytes, -1: none
  bool live;           // holds fd
  bool doomed;         // found no more; closed when its last reader goes
};
static_assert(KEPT_FILES <= 127, "a kept block's number fits kept");

static fcache_entry s_entries[TQ_FCACHE_SLOTS];
static unsigned long s_clock;
static unsigned char s_kept[KEPT_FILES][KEPT_SIZE];
static bool s_kept_used[KEPT_FILES];

// Only of a live entry: one never used has kept 0 by zero-initialisation.
static void drop_kept(fcache_entry *e) {
  if (e->kept >= 0) s_kept_used[e->kept] = false;
  e->kept = -1;
}

static void close_entry(fcache_entry *e) {
  close(e->fd);
  drop_kept(e);
  e->live = false;
  e->doomed = false;
}

// The entry goes: at once when nothing reads through it, else with its last
// reader.
static void retire(fcache_entry *e) {
  if (e->users == 0) {
    close_entry(e);
  } else {
    e->doomed = true;
  }
}

// The entry of the file st describes. An entry of the same inode whose size
// or time differs is of a file rewritten since: it goes.
static int find(const posix_stat *st) {
  for (int i = 0; i < TQ_FCACHE_SLOTS; i++) {
    fcache_entry *e = &s_entries[i];
    if (!e->live || e->doomed || e->ino != st->ino || e->dev != st->dev) {
      continue;
    }
    if (e->size != st->size || e->mtime != st->mtime) {
      retire(e);
      return -1;
    }
    // Changed in place, its size and time kept or set back: the descriptor
    // still reads the file, the kept bytes may not be its bytes.
    if (e->ctime != st->ctime) drop_kept(e);
    e->ctime = st->ctime;
    return i;
  }
  return -1;
}

// A free entry, else the least recently used one that nothing reads
// through, closed; -1 when every entry is being read.
static int make_room(void) {
  int pick = -1;
  for (int i = 0; i < TQ_FCACHE_SLOTS; i++) {
    const fcache_entry *e = &s_entries[i];
    if (!e->live) return i;
    if (e->users == 0 && (pick < 0 || e->used < s_entries[pick].used)) pick = i;
  }
  if (pick >= 0) close_entry(&s_entries[pick]);
  return pick;
}

// FNV-1a: a collision only closes a descriptor early.
static uint32_t hash_name(const char *path) {
  uint32_t h = 2166136261u;
  for (const unsigned char *p = (const unsigned char *) path; *p != 0; p++) {
    h = (h ^ *p) * 16777619u;
  }
  return h;
}

// The name no longer stands for the file of these entries (st: what it
// stands for now; null: nothing).
static void forget_name(uint32_t name_hash, const posix_stat *st) {
  for (fcache_entry &e : s_entries) {
    if (!e.live || e.doomed || e.name_hash != name_hash) continue;
    if (st != NULL && e.dev == st->dev && e.ino == st->ino) continue;
    retire(&e);
  }
}

static int insert(int fd, const posix_stat *st, uint32_t name_hash) {
  int i = make_room();
  if (i < 0) return -1;
  fcache_entry *e = &s_entries[i];
  e->dev = st->dev;
  e->ino = st->ino;
  e->size = st->size;
  e->mtime = st->mtime;
  e->ctime = st->ctime;
  e->kept = -1;
  e->name_hash = name_hash;
  e->fd = fd;
  e->live = true;
  e->doomed = false;
  e->users = 0;
  return i;
}

// A free block for kept bytes, else that of the least recently used entry
// nothing reads through; -1 when there is none.
static int free_block(void) {
  for (int b = 0; b < KEPT_FILES; b++) {
    if (!s_kept_used[b]) return b;
  }
  fcache_entry *pick = NULL;
  for (fcache_entry &e : s_entries) {
    if (!e.live || e.kept < 0 || e.users != 0) continue;
    if (pick == NULL || e.used < pick->used) pick = &e;
  }
  if (pick == NULL) return -1;
  int b = pick->kept;
  drop_kept(pick);
  return b;
}

// Reads the bytes of a small, settled file into a block of its own.
static void keep(fcache_entry *e) {
  if (e->kept >= 0 || e->size == 0 || e->size > KEPT_SIZE) return;
  uint32_t now = fcache_wall_s();
  if (e->ctime > now || now - e->ctime < SETTLED_S) return;
  int b = free_block();
  if (b < 0) return;
  ssize_t n;
  do {
    n = pread(e->fd, s_kept[b], e->size, 0);
  } while (n < 0 && errno == EINTR);
  if (n != (ssize_t) e->size) return;  // it changed meanwhile: read it
  s_kept_used[b] = true;
  e->kept = (int8_t) b;
}

static void take(int i) {
  s_entries[i].users++;
  s_entries[i].used = ++s_clock;
  keep(&s_entries[i]);
}

const unsigned char *fcache_kept(int slot, size_t *len) {
  const fcache_entry *e = &s_entries[slot];
  if (e->kept < 0) return NULL;
  *len = e->size;
  return s_kept[e->kept];
}

void fcache_release(int slot) {
  fcache_entry *e = &s_entries[slot];
  if (e->users > 0) e->users--;
  if (e->users == 0 && e->doomed) close_entry(e);
}

void fcache_drop_all(void) {
  for (fcache_entry &e : s_entries) {
    if (e.live) retire(&e);
  }
}

size_t fcache_count(void) {
  size_t n = 0;
  for (const fcache_entry &e : s_entries) n += e.live ? 1 : 0;
  return n;
}

// A file just opened: its own stat decides what it is (the path may name
// another file by now), and a regular file joins the cache, or finds itself
// there under another name. Returns the descriptor to read, *slot its entry.
static int open_fresh(const char *path, int fd, posix_stat *st, int *slot) {
  uint32_t name_hash = hash_name(path);
  if (posix_fstat_ex(fd, st) == 0 || !st->regular) {
    forget_name(name_hash, NULL);
    return fd;
  }
  forget_name(name_hash, st);
  *slot = find(st);
  if (*slot >= 0) {
    close(fd);
    fd = s_entries[*slot].fd;
  } else {
    *slot = insert(fd, st, name_hash);
  }
  if (*slot >= 0) take(*slot);
  return fd;
}

int fcache_open(const char *path, const posix_stat *known, posix_stat *st,
                int *slot) {
  *slot = -1;
  posix_stat fresh;
  if (known == NULL) {
    posix_stat_ex(path, &fresh);
    known = &fresh;
  }
  // A file that is not there is not opened. One too large to be described
  // still is, so that it is answered as one that cannot be examined.
  if (known->flags == 0 && known->err != EOVERFLOW) {
    forget_name(hash_name(path), NULL);
    return -1;
  }
  if (known->flags != 0 && known->regular) {
    int i = find(known);
    if (i >= 0) {
      take(i);
      *slot = i;
      *st = *known;
      return s_entries[i].fd;
    }
  }
  int fd = posix_open_fd(path, TQ_FS_READABLE);
  if (fd < 0) return -1;
  return open_fresh(path, fd, st, slot);
}
