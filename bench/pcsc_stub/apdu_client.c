/* A PC/SC client on libpcsclite for the side-by-side benchmark (bench/compare.sh).
 *
 *   pcsc_apdu_client ready COUNT TIMEOUT_MS    waits until COUNT readers are listed, each with
 *                                              its card present (exit 1 on time-out)
 *   pcsc_apdu_client rtt APDUS [WARMUP]        connects to the first reader and times each of
 *                                              APDUS transmits of a READ BINARY
 *   pcsc_apdu_client hold SECONDS              connects to every reader and keeps the
 *                                              connections open for SECONDS (0: until
 *                                              killed)
 *
 * rtt prints one line: "rtt apdus=N median_us=X p99_us=Y", the figures of our own stack are
 * printed the same way by rvq8_probe. Set PCSCLITE_CSOCK_NAME to reach a private daemon. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <winscard.h>

static const BYTE kRead[] = {0x00, 0xB0, 0x00, 0x00, 0x10};

static int Fail(const char* what, LONG rv) {
  fprintf(stderr, "pcsc_apdu_client: %s: %s (0x%lX)\n", what, pcsc_stringify_error(rv),
          (unsigned long)rv);
  return 1;
}

static double NowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int CompareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* The reader names as one multi-string (each NUL-terminated, an empty one last); NULL when
 * there is none. */
static char* ListReaders(SCARDCONTEXT context, LONG* rv) {
  DWORD length = 0;
  *rv = SCardListReaders(context, NULL, NULL, &length);
  if (*rv != SCARD_S_SUCCESS) return NULL;
  char* names = malloc(length);
  if (names == NULL) return NULL;
  *rv = SCardListReaders(context, NULL, names, &length);
  if (*rv != SCARD_S_SUCCESS) {
    free(names);
    return NULL;
  }
  return names;
}

static int CountPresent(SCARDCONTEXT context, const char* names) {
  int present = 0;
  for (const char* name = names; *name != '\0'; name += strlen(name) + 1) {
    SCARD_READERSTATE state;
    memset(&state, 0, sizeof state);
    state.szReader = name;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
        (state.dwEventState & SCARD_STATE_PRESENT) != 0)
      ++present;
  }
  return present;
}

static int Ready(SCARDCONTEXT context, int count, double timeoutMs) {
  double end = NowUs() + timeoutMs * 1e3;
  for (;;) {
    LONG rv;
    char* names = ListReaders(context, &rv);
    int present = names != NULL ? CountPresent(context, names) : 0;
    free(names);
    if (present >= count) return 0;
    if (NowUs() > end) {
      fprintf(stderr, "pcsc_apdu_client: %d of %d readers with a card\n", present, count);
      return 1;
    }
    usleep(20000);
  }
}

static int Rtt(SCARDCONTEXT context, long apdus, long warmup) {
  LONG rv;
  char* names = ListReaders(context, &rv);
  if (names == NULL) return Fail("SCardListReaders", rv);
  SCARDHANDLE card;
  DWORD protocol;
  rv = SCardConnect(context, names, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card, &protocol);
  free(names);
  if (rv != SCARD_S_SUCCESS) return Fail("SCardConnect", rv);
  double* samples = malloc(sizeof(double) * (size_t)apdus);
  if (samples == NULL) return 1;
  for (long i = -warmup; i < apdus; ++i) {
    BYTE answer[258];
    DWORD length = sizeof answer;
    double start = NowUs();
    rv = SCardTransmit(card, SCARD_PCI_T1, kRead, sizeof kRead, NULL, answer, &length);
    double took = NowUs() - start;
    if (rv != SCARD_S_SUCCESS || length != 18) {
      free(samples);
      return Fail("SCardTransmit", rv);
    }
    if (i >= 0) samples[i] = took;
  }
  qsort(samples, (size_t)apdus, sizeof(double), CompareDoubles);
  printf("rtt apdus=%ld median_us=%.2f p99_us=%.2f\n", apdus, samples[apdus / 2],
         samples[(size_t)((double)apdus * 0.99)]);
  free(samples);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return 0;
}

static int Hold(SCARDCONTEXT context, unsigned seconds) {
  LONG rv;
  char* names = ListReaders(context, &rv);
  if (names == NULL) return Fail("SCardListReaders", rv);
  SCARDHANDLE cards[64];
  int held = 0;
  for (const char* name = names; *name != '\0' && held < 64; name += strlen(name) + 1) {
    DWORD protocol;
    rv = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &cards[held],
                      &protocol);
    if (rv != SCARD_S_SUCCESS) {
      free(names);
      return Fail("SCardConnect", rv);
    }
    ++held;
  }
  free(names);
  printf("hold readers=%d\n", held);
  fflush(stdout);
  if (seconds == 0) {
    for (;;) pause();
  }
  sleep(seconds);
  for (int i = 0; i < held; ++i) SCardDisconnect(cards[i], SCARD_LEAVE_CARD);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ready COUNT TIMEOUT_MS | rtt APDUS [WARMUP] | hold SECONDS\n",
            argv[0]);
    return 2;
  }
  SCARDCONTEXT context;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
  if (rv != SCARD_S_SUCCESS) return Fail("SCardEstablishContext", rv);
  int status = 2;
  if (strcmp(argv[1], "ready") == 0 && argc >= 4) {
    status = Ready(context, atoi(argv[2]), atof(argv[3]));
  } else if (strcmp(argv[1], "rtt") == 0) {
    long apdus = atol(argv[2]);
    status = apdus > 0 ? Rtt(context, apdus, argc >= 4 ? atol(argv[3]) : 200) : 2;
  } else if (strcmp(argv[1], "hold") == 0) {
    status = Hold(context, (unsigned)atoi(argv[2]));
  } else {
    fprintf(stderr, "pcsc_apdu_client: unknown mode '%s'\n", argv[1]);
  }
  SCardReleaseContext(context);
  return status;
}
