// What a web page may make the device do. A browser sends a request to the
// device for any page that asks it to (a form, an image, a no-cors fetch, a
// WebSocket), and says which page that was in Origin and Sec-Fetch-Site; a
// client that is not a browser sends neither and is trusted as before.
//
// - DNS rebinding: a page of the attacker's name can have that name resolve
//   to the device and then read its answers as its own. Such a request names
//   the attacker's host in Host, so a Host that is not an IPv4 address,
//   localhost, an mDNS name (.local) or a listed name is refused with 421,
//   on every route: the answers (the photo, the files) are what it is after.
// - Cross-site actions: a request that starts, writes, takes or upgrades
//   something is refused with 403 when the browser says another site sent
//   it (Sec-Fetch-Site other than same-origin or none), or when its Origin
//   is not the device itself nor a listed origin. WebSocket has no
//   same-origin rule of its own (RFC 6455 section 10.2): the Origin check is
//   the server's.
#include <string.h>

#include "config.h"
#include "routes.h"

// The handler data of a connection whose request was refused here: the
// user handler's own per-connection word. The pieces of its body that
// follow are dropped without another answer or log line.
static char s_refused;

static tq_str trimmed(tq_str s) {
  while (s.len > 0 && (s.ptr[0] == ' ' || s.ptr[0] == '\t')) s.ptr++, s.len--;
  while (s.len > 0 && (s.ptr[s.len - 1] == ' ' || s.ptr[s.len - 1] == '\t')) s.len--;
  return s;
}

static bool same_folded(tq_str a, tq_str b) {
  return a.len == b.len && tq_ncasecmp(a.ptr, b.ptr, a.len) == 0;
}

// True when s is one of the comma list's elements, ASCII case folded.
static bool in_list(tq_str s, const char *list) {
  tq_str rest = tq_str_s(list), k;
  while (tq_commalist(&rest, &k, NULL)) {
    // tq_split stops a key at '='; no host or origin holds one.
    if (same_folded(s, trimmed(k))) return true;
  }
  return false;
}

// An authority "host[:port]" split at its port; port is empty when none is
// written. Brackets of an IPv6 literal stay with the host.
static void split_authority(tq_str a, tq_str *host, tq_str *port) {
  *host = a;
  *port = tq_str_n(a.ptr + a.len, 0);
  for (size_t i = a.len; i > 0; i--) {
    char ch = a.ptr[i - 1];
    if (ch == ':') {
      *host = tq_str_n(a.ptr, i - 1);
      *port = tq_str_n(a.ptr + i, a.len - i);
      return;
    }
    if (ch < '0' || ch > '9') return;
  }
}

static bool ends_with_folded(tq_str s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.len > n && tq_ncasecmp(s.ptr + s.len - n, suffix, n) == 0;
}

// Names no outside DNS can make the device's: an address, the machine
// itself, an mDNS name, or one the device maker listed.
static bool known_host(tq_str authority) {
  static const char s_allowed[] = DEVICE_ALLOWED_HOSTS;
  if (strcmp(s_allowed, "*") == 0) return true;
  tq_str host, port;
  split_authority(authority, &host, &port);
  tq_addr a;
  if (tq_aton4(host, &a)) return true;
  if (same_folded(host, tq_str_s("localhost"))) return true;
  if (ends_with_folded(host, ".local")) return true;
  return in_list(host, s_allowed);
}

// The port as a browser writes it: none for http's 80.
static bool same_port(tq_str a, tq_str b, uint16_t local_port) {
  if (same_folded(a, b)) return true;
  if (a.len != 0 && b.len != 0) return false;
  tq_str written = a.len != 0 ? a : b;
  int64_t n = tq_to64(written);
  return n == 80 || n == tq_ntohs(local_port);
}

// True when origin is "http://" + the request's host, the port written or
// not.
static bool same_origin(tq_conn *c, tq_str origin, const tq_str *host) {
  static const char k_scheme[] = "http://";
  size_t n = sizeof(k_scheme) - 1;
  if (host == NULL || origin.len <= n || tq_ncasecmp(origin.ptr, k_scheme, n) != 0) {
    return false;
  }
  tq_str oh, op, hh, hp;
  split_authority(tq_str_n(origin.ptr + n, origin.len - n), &oh, &op);
  split_authority(trimmed(*host), &hh, &hp);
  return same_folded(oh, hh) && same_port(op, hp, c->local.port);
}

// A NUL-terminated copy of at most size - 1 bytes of s, for %M.
static const char *terminated(tq_str s, char *buf, size_t size) {
  size_t n = s.len < size - 1 ? s.len : size - 1;
  memcpy(buf, s.ptr, n);
  buf[n] = '\0';
  return buf;
}

// Answers with the refusal and closes; the line logged names the route,
// the field that decided (as the client sent it, escaped) and the peer.
static void refuse_request(tq_conn *c, tq_http_msg *hm, int status, const char *text,
                           const char *field, tq_str value) {
  char route[64], sent[128];
  TQ_ERROR(("%lu %s: %M, %s %M, from %M", (unsigned long) c->id, text,
            tq_print_escaped, terminated(hm->uri, route, sizeof(route)), field,
            tq_print_escaped, terminated(value, sent, sizeof(sent)), tq_print_ip,
            &c->peer));
  metrics_count(status == 421 ? METRIC_REFUSED_HOST : METRIC_REFUSED_CROSS_SITE);
  tq_http_reply_close(c, status, "", "%s\n", text);
  c->handler_data = &s_refused;
}

// Refuses an action that the browser says another site's page sent. The
// device's own page, a typed URL and a client that is not a browser pass.
static bool cross_site(tq_conn *c, tq_http_msg *hm) {
  tq_str *site = tq_http_get_header(hm, "Sec-Fetch-Site");
  if (site != NULL) {
    tq_str v = trimmed(*site);
    if (!same_folded(v, tq_str_s("same-origin")) && !same_folded(v, tq_str_s("none"))) {
      refuse_request(c, hm, 403, "cross-site request refused", "Sec-Fetch-Site", v);
      return true;
    }
  }
  tq_str *origin = tq_http_get_header(hm, "Origin");
  if (origin == NULL) return false;
  tq_str o = trimmed(*origin);
  if (same_origin(c, o, tq_http_host(hm))) return false;
  if (in_list(o, DEVICE_ALLOWED_ORIGINS)) return false;
  refuse_request(c, hm, 403, "cross-site request refused", "Origin", o);
  return true;
}

// While a password protects the device, every Host is served: a page of a
// rebound name cannot carry the owner's cookie (it is another site's) nor
// know a key, and the owner may reach the device under any name of their
// own network.
bool guard_refuses(tq_conn *c, tq_http_msg *hm, const route *r) {
  if (c->handler_data == &s_refused) return true;
  // The host an absolute-form target names stands for its Host line.
  tq_str *host = tq_http_host(hm);
  if (!access_protected() && host != NULL && host->len != 0 &&
      !known_host(trimmed(*host))) {
    refuse_request(c, hm, 421, "unknown host name", "Host", trimmed(*host));
    return true;
  }
  if (r == NULL) return false;
  if (r->action && cross_site(c, hm)) return true;
  if (!access_refuses(c, hm, r->guard)) return false;
  c->handler_data = &s_refused;
  return true;
}
