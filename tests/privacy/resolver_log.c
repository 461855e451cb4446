// A resolver stand-in, preloaded (LD_PRELOAD): it writes down every host name the process
// looks up and every connection it opens to an address outside the machine, to the file
// named by MURMUR_RESOLVER_LOG (appended, one line per event, written whole):
//
//   <program>\t<thread>\t<call>\t<name or address>
//
// and answers as a machine without network would: a name other than localhost (or a
// numeric loopback address) is not found (EAI_AGAIN, "temporary failure in name
// resolution"), and a connection to an outside address fails with ENETUNREACH. So nothing
// leaves the machine even outside a network namespace of its own. Loopback look-ups and
// connections go on to the C library unchanged and are not recorded. Processes the program
// starts inherit LD_PRELOAD and the variable, so their look-ups are recorded as well.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static void record(const char* call, const char* what) {
  int saved = errno;
  const char* path = getenv("MURMUR_RESOLVER_LOG");
  if (path && *path) {
    char program[256] = "?";
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    if (n > 0) program[n] = 0;
    const char* base = strrchr(program, '/');
    char thread[32] = "?";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    char line[1024];
    int len = snprintf(line, sizeof line, "%s\t%s\t%s\t%s\n", base ? base + 1 : program, thread,
                       call, what ? what : "(null)");
    if (len > (int)sizeof line - 1) len = sizeof line - 1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t w = write(fd, line, (size_t)len);
      (void)w;
      close(fd);
    }
  }
  errno = saved;
}

#define REAL(name, type)   \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

static int ends_with(const char* s, const char* tail) {
  size_t n = strlen(s), m = strlen(tail);
  return n >= m && strcasecmp(s + n - m, tail) == 0;
}

// Names answered on the machine itself: localhost (RFC 6761), the machine's own name, and
// numeric addresses (those reach the network only by a connection, which connect() checks).
static int local_name(const char* name) {
  if (!name || !*name) return 1;
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1) return 1;
  if (strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.") == 0 ||
      ends_with(name, ".localhost") || ends_with(name, ".localhost.") ||
      strcasecmp(name, "ip6-localhost") == 0 || strcasecmp(name, "ip6-loopback") == 0)
    return 1;
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) == 0 && *host && strcasecmp(name, host) == 0) return 1;
  return 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  typedef int (*fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  REAL(getaddrinfo, fn);
  if (local_name(node)) return real_getaddrinfo(node, service, hints, res);
  record("getaddrinfo", node);
  return EAI_AGAIN;
}

struct hostent* gethostbyname(const char* name) {
  typedef struct hostent* (*fn)(const char*);
  REAL(gethostbyname, fn);
  if (local_name(name)) return real_gethostbyname(name);
  record("gethostbyname", name);
  h_errno = TRY_AGAIN;
  return NULL;
}

struct hostent* gethostbyname2(const char* name, int af) {
  typedef struct hostent* (*fn)(const char*, int);
  REAL(gethostbyname2, fn);
  if (local_name(name)) return real_gethostbyname2(name, af);
  record("gethostbyname2", name);
  h_errno = TRY_AGAIN;
  return NULL;
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                    struct hostent** result, int* h_errnop) {
  typedef int (*fn)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
  REAL(gethostbyname_r, fn);
  if (local_name(name)) return real_gethostbyname_r(name, ret, buf, buflen, result, h_errnop);
  record("gethostbyname_r", name);
  *result = NULL;
  *h_errnop = TRY_AGAIN;
  return EAGAIN;
}

int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf, size_t buflen,
                     struct hostent** result, int* h_errnop) {
  typedef int (*fn)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*);
  REAL(gethostbyname2_r, fn);
  if (local_name(name)) return real_gethostbyname2_r(name, af, ret, buf, buflen, result, h_errnop);
  record("gethostbyname2_r", name);
  *result = NULL;
  *h_errnop = TRY_AGAIN;
  return EAGAIN;
}

// The asynchronous form: a list with any outside name is refused as a whole.
int getaddrinfo_a(int mode, struct gaicb* list[], int n, struct sigevent* sevp) {
  typedef int (*fn)(int, struct gaicb**, int, struct sigevent*);
  REAL(getaddrinfo_a, fn);
  int outside = 0;
  for (int i = 0; i < n; ++i) {
    if (list[i] && !local_name(list[i]->ar_name)) {
      record("getaddrinfo_a", list[i]->ar_name);
      outside = 1;
    }
  }
  if (outside) return EAI_AGAIN;
  return real_getaddrinfo_a(mode, list, n, sevp);
}

// The outside address of a socket address, as text, or "" for loopback and local sockets.
static void outside_address(const struct sockaddr* addr, socklen_t len, char* text, size_t size) {
  *text = 0;
  if (addr && addr->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)addr;
    uint32_t a = ntohl(in->sin_addr.s_addr);
    if ((a >> 24) != 127 && a != 0) inet_ntop(AF_INET, &in->sin_addr, text, (socklen_t)size);
  } else if (addr && addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
    const struct in6_addr* a6 = &((const struct sockaddr_in6*)addr)->sin6_addr;
    int v4_loopback = IN6_IS_ADDR_V4MAPPED(a6) && a6->s6_addr[12] == 127;
    if (!IN6_IS_ADDR_LOOPBACK(a6) && !IN6_IS_ADDR_UNSPECIFIED(a6) && !v4_loopback)
      inet_ntop(AF_INET6, a6, text, (socklen_t)size);
  }
}

// A connection (or datagram) to an address outside the machine - a dependency with an
// address written into it needs no look-up - is recorded and fails as it would without a
// network; loopback and local sockets are left alone.
int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  typedef int (*fn)(int, const struct sockaddr*, socklen_t);
  REAL(connect, fn);
  char text[INET6_ADDRSTRLEN];
  outside_address(addr, len, text, sizeof text);
  if (*text) {
    record("connect", text);
    errno = ENETUNREACH;
    return -1;
  }
  return real_connect(fd, addr, len);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* addr,
               socklen_t len) {
  typedef ssize_t (*fn)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  REAL(sendto, fn);
  char text[INET6_ADDRSTRLEN];
  outside_address(addr, len, text, sizeof text);
  if (*text) {
    record("sendto", text);
    errno = ENETUNREACH;
    return -1;
  }
  return real_sendto(fd, buf, n, flags, addr, len);
}
