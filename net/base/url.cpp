// URLs (host and port of a listening URL), IPv4/IPv6 address texts, address
// printing for the formatter's %M conversion, and byte-order reversal.
#include <string.h>

#include "internal.h"

url urlparse(const char *s) {
  url u;
  memset(&u, 0, sizeof(u));
  size_t i = 0;
  for (; s[i] != '\0'; i++) {
    char c = s[i];
    if (c == '/' && i > 0 && u.host_at == 0 && s[i - 1] == '/') {
      u.host_at = i + 1;
      u.port_at = 0;  // the colon after the scheme is not a port
    } else if (c == '/' && u.host_at != 0 && u.path_at == 0) {
      u.path_at = i;
    } else if (c == ']') {
      u.port_at = 0;  // colons inside [IPv6] are not a port
    } else if (c == ':' && u.port_at == 0 && u.path_at == 0) {
      u.port_at = i + 1;
    } else if (c == '@' && u.user_at == 0 && u.pass_at == 0 &&
               u.path_at == 0) {
      u.user_at = u.host_at;
      u.pass_at = u.port_at;
      u.host_at = i + 1;
      u.port_at = 0;
    }
  }
  u.end_at = i;
  return u;
}

tq_str tq_url_host(const char *s) {
  url u = urlparse(s);
  size_t end = u.port_at > 0 ? u.port_at - 1 : u.path_at > 0 ? u.path_at
                                                             : u.end_at;
  return tq_str_n(s + u.host_at, end > u.host_at ? end - u.host_at : 0);
}

// atoi's reading, kept in 16 bits: blanks, an optional sign, digits. The
// value is accumulated modulo 2^16, which equals truncating atoi's result
// for every number atoi can represent and cannot overflow.
static unsigned short port_number(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  unsigned short v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = (unsigned short) (v * 10u + (unsigned) (*s - '0'));
  }
  return negative ? (unsigned short) (0u - v) : v;
}

unsigned short tq_url_port(const char *s) {
  url u = urlparse(s);
  unsigned short port = 0;
  if (strncmp(s, "http:", 5) == 0 || strncmp(s, "ws:", 3) == 0) {
    port = 80;
  } else if (strncmp(s, "wss:", 4) == 0 || strncmp(s, "https:", 6) == 0) {
    port = 443;
  } else if (strncmp(s, "mqtt:", 5) == 0) {
    port = 1883;
  } else if (strncmp(s, "mqtts:", 6) == 0) {
    port = 8883;
  }
  if (u.port_at != 0) port = port_number(s + u.port_at);
  return port;
}

bool tq_aton4(tq_str str, tq_addr *addr) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  size_t dots = 0;
  for (size_t i = 0; i < str.len; i++) {
    char c = str.ptr[i];
    if (c >= '0' && c <= '9') {
      unsigned v = bytes[dots] * 10u + (unsigned) (c - '0');
      if (v > 255) return false;
      bytes[dots] = (uint8_t) v;
    } else if (c == '.') {
      if (i == 0 || dots == 3 || str.ptr[i - 1] == '.') return false;
      dots++;
    } else {
      return false;
    }
  }
  if (dots != 3 || str.ptr[str.len - 1] == '.') return false;
  memcpy(addr->addr4, bytes, sizeof(bytes));
  addr->is_v6 = false;
  return true;
}

// ::ffff:a.b.c.d: both addr6 (mapped) and addr4 are filled.
static bool aton6_mapped(tq_str str, tq_addr *addr) {
  const char *p = str.ptr;
  if (str.len < 14 || p[0] != ':' || p[1] != ':' || p[6] != ':') return false;
  for (size_t i = 2; i < 6; i++) {
    if (p[i] != 'f' && p[i] != 'F') return false;
  }
  if (!tq_aton4(tq_str_n(p + 7, str.len - 7), addr)) return false;
  memset(addr->addr6, 0, 10);
  addr->addr6[10] = addr->addr6[11] = 0xff;
  memcpy(addr->addr6 + 12, addr->addr4, 4);
  addr->is_v6 = true;
  return true;
}

// RFC 4291 section 2.2 text form, groups of at most four hex digits, one
// "::" at most. n is the byte index of the current group in addr6.
static bool aton6(tq_str str, tq_addr *addr) {
  const char *p = str.ptr;
  uint8_t *a = addr->addr6;
  size_t n = 0, j = 0, d = 0;
  bool has_gap = false;
  for (size_t i = 0; i < str.len; i++) {
    if (isx((unsigned char) p[i])) {
      if (i > j + 3) return false;
      uint32_t v = tq_unhexn(p + j, i - j + 1);
      a[n] = (uint8_t) (v >> 8);
      a[n + 1] = (uint8_t) v;
    } else if (p[i] == ':') {
      j = i + 1;
      if (i > 0 && p[i - 1] == ':') {
        if (i > 1 && p[i - 2] == ':') return false;  // ":::"
        d = n, has_gap = true;
      } else if (i > 0) {
        n += 2;
      }
      if (n > 14) return false;
      a[n] = a[n + 1] = 0;
    } else {
      return false;  // a zone suffix or any other byte
    }
  }
  if (n < 14 && !has_gap) return false;
  if (n < 14) {
    // Move the groups behind "::" to the end; zeros fill the gap.
    memmove(a + 16 - (n - d + 2), a + d, n - d + 2);
    memset(a + d, 0, 14 - n);
  }
  addr->is_v6 = true;
  return true;
}

bool tq_aton(tq_str str, tq_addr *addr) {
  if (str.len == 0) {
    memset(addr->addr4, 0, 4);
    addr->is_v6 = false;
    return true;
  }
  if (tq_vcasecmp(&str, "localhost") == 0) {
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(addr->addr4, loopback, 4);
    addr->is_v6 = false;
    return true;
  }
  if (tq_aton4(str, addr)) return true;
  if (str.len > 2 && str.ptr[0] == '[') str = tq_str_n(str.ptr + 1, str.len - 2);
  return aton6_mapped(str, addr) || aton6(str, addr);
}

static size_t print_ip6(tq_pfn out, void *param, const uint8_t *a) {
  unsigned g[8];
  for (size_t i = 0; i < 8; i++) g[i] = (unsigned) (a[2 * i] << 8 | a[2 * i + 1]);
  return tq_xprintf(out, param, "[%x:%x:%x:%x:%x:%x:%x:%x]", g[0], g[1], g[2],
                    g[3], g[4], g[5], g[6], g[7]);
}

size_t tq_print_ip(tq_pfn out, void *arg, va_list *ap) {
  const tq_addr *addr = va_arg(*ap, const tq_addr *);
  if (addr->is_v6) return print_ip6(out, arg, addr->addr6);
  const uint8_t *p = addr->addr4;
  return tq_xprintf(out, arg, "%d.%d.%d.%d", (int) p[0], (int) p[1],
                    (int) p[2], (int) p[3]);
}

size_t tq_print_ip_port(tq_pfn out, void *arg, va_list *ap) {
  const tq_addr *addr = va_arg(*ap, const tq_addr *);
  return tq_xprintf(out, arg, "%M:%hu", tq_print_ip, addr,
                    (unsigned) tq_ntohs(addr->port));
}

uint16_t tq_ntohs(uint16_t net) {
  return (uint16_t) ((net >> 8) | (net << 8));
}

uint32_t tq_ntohl(uint32_t net) {
  return ((net & 0xffu) << 24) | ((net & 0xff00u) << 8) |
         ((net >> 8) & 0xff00u) | (net >> 24);
}
