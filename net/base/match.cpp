// The glob matcher used for routes and file names, and the splitter of
// comma-separated key=value lists. Both work in place over views.
#include <string.h>

#include "internal.h"

// '?' one byte, '*' a run that does not grow across '/', '#' any run.
// Anchored at both ends. A single backtracking point (the last wildcard, ni,
// and where it resumes, nj; nj == 0: none) keeps the cost at most
// len(pattern) * len(subject) with no recursion.
bool tq_match(tq_str str, tq_str pattern) {
  const char *s = str.ptr, *p = pattern.ptr;
  size_t i = 0, j = 0, ni = 0, nj = 0;
  while (i < pattern.len || j < str.len) {
    if (i < pattern.len && j < str.len && (p[i] == '?' || p[i] == s[j])) {
      i++, j++;
    } else if (i < pattern.len && (p[i] == '*' || p[i] == '#')) {
      ni = i, nj = j + 1, i++;  // the wildcard first takes the empty run
    } else if (nj > 0 && nj <= str.len &&
               (p[ni] == '#' || j >= str.len || s[j] != '/')) {
      // The last wildcard takes one more byte. Matching resumes behind the
      // wildcard itself: resuming on it would let a subject byte equal to
      // '*' or '#' be taken as a literal with the old resume point still in
      // force, and "/a#b" against "/#" would then cycle for ever.
      i = ni + 1, j = nj, nj++;
    } else {
      return false;
    }
  }
  return true;
}

bool tq_globmatch(const char *pattern, size_t plen, const char *s, size_t n) {
  return tq_match(tq_str_n(s, n), tq_str_n(pattern, plen));
}

bool tq_split(tq_str *s, tq_str *k, tq_str *v, char sep) {
  if (s->ptr == NULL || s->len == 0) return false;
  const char *p = s->ptr;
  const char *end = (const char *) memchr(p, sep, s->len);
  size_t n = end == NULL ? s->len : (size_t) (end - p);
  const char *eq = (const char *) memchr(p, '=', n);
  tq_str key = tq_str_n(p, n), value = tq_str_n(p, 0);
  if (eq != NULL) {
    key.len = (size_t) (eq - p);
    value = tq_str_n(eq + 1, n - key.len - 1);
  }
  if (k != NULL) *k = key;
  if (v != NULL) *v = value;
  size_t skip = n < s->len ? n + 1 : s->len;
  s->ptr += skip;
  s->len -= skip;
  return true;
}

bool tq_commalist(tq_str *s, tq_str *k, tq_str *v) {
  return tq_split(s, k, v, ',');
}
