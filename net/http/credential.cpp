// The credentials a request presents: a session cookie (RFC 6265) and an
// API key (RFC 6750 bearer, or X-Api-Key). Both are views into the head;
// nothing here copies, logs or compares them: the application compares
// their hashes in constant time.
#include "internal.h"

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static tq_str trimmed(tq_str s) {
  while (s.len > 0 && is_blank(s.ptr[0])) s.ptr++, s.len--;
  while (s.len > 0 && is_blank(s.ptr[s.len - 1])) s.len--;
  return s;
}

// The pair named `name` (n bytes) in one Cookie line's "; "-separated
// list. Blanks around names and values are dropped, as a browser's
// serialisation (RFC 6265 section 5.4) puts only "; " between pairs.
static bool cookie_in_line(tq_str line, const char *name, size_t n, tq_str *value) {
  const char *p = line.ptr, *end = line.ptr + line.len;
  while (p < end) {
    const char *semi = (const char *) memchr(p, ';', (size_t) (end - p));
    const char *pair_end = semi != NULL ? semi : end;
    const char *eq = (const char *) memchr(p, '=', (size_t) (pair_end - p));
    const char *pair = p;
    p = semi != NULL ? semi + 1 : end;
    if (eq == NULL) continue;  // a pair without '=' names no cookie
    tq_str k = trimmed(tq_str_n(pair, (size_t) (eq - pair)));
    if (k.len != n || memcmp(k.ptr, name, n) != 0) continue;
    tq_str v = trimmed(tq_str_n(eq + 1, (size_t) (pair_end - eq - 1)));
    if (v.len >= 2 && v.ptr[0] == '"' && v.ptr[v.len - 1] == '"') {
      v = tq_str_n(v.ptr + 1, v.len - 2);
    }
    *value = v;
    return true;
  }
  return false;
}

// Every stored line is looked at: a request may carry several Cookie lines
// (HTTP/2 gateways split them), and tq_http_get_header finds the first.
bool tq_http_cookie(tq_http_msg *hm, const char *name, tq_str *value) {
  size_t n = strlen(name);
  for (int i = 0; i < TQ_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
    const tq_http_header *h = &hm->headers[i];
    if (!TQ_VCASEEQ(&h->name, "Cookie")) continue;
    if (cookie_in_line(h->value, name, n, value)) return true;
  }
  return false;
}

// token68 (RFC 9110 section 11.2): 1*( ALPHA / DIGIT / "-" / "." / "_" /
// "~" / "+" / "/" ) *"=".
static bool is_token68_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

static bool is_token68(tq_str s) {
  size_t i = 0;
  while (i < s.len && is_token68_byte(s.ptr[i])) i++;
  if (i == 0) return false;
  while (i < s.len && s.ptr[i] == '=') i++;
  return i == s.len;
}

// "Bearer" in any case, blanks, a token68. 1: *key set; 0: another scheme;
// -1: a bearer credential that is empty or malformed.
static int bearer_key(tq_str auth, tq_str *key) {
  static const char k_scheme[] = "Bearer";
  size_t n = sizeof(k_scheme) - 1;
  if (auth.len < n || tq_ncasecmp(auth.ptr, k_scheme, n) != 0) return 0;
  if (auth.len > n && !is_blank(auth.ptr[n])) return 0;  // "Bearerish"
  tq_str k = trimmed(tq_str_n(auth.ptr + n, auth.len - n));
  if (!is_token68(k)) return -1;
  *key = k;
  return 1;
}

bool tq_http_api_key(tq_http_msg *hm, tq_str *key) {
  tq_str *auth = HTTP_HEADER(hm, "Authorization");
  if (auth != NULL) {
    int found = bearer_key(*auth, key);
    if (found != 0) return found > 0;
  }
  tq_str *api = HTTP_HEADER(hm, "X-Api-Key");
  if (api == NULL) return false;
  tq_str k = trimmed(*api);
  if (k.len == 0) return false;
  *key = k;
  return true;
}
