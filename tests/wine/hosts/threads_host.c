/* A host with a thread per instrument: loads Marvok.dll by name and calls it
 * from four threads at once.
 *
 *   threads_host DLL CALLS A.B.C.D A.B.C.D A.B.C.D A.B.C.D
 *
 * Thread i calls MARVOK_MODBUS_READ_FPM and MARVOK_MODBUS_READ_F in turn,
 * CALLS times in all, on the i-th address, and the host prints one line per
 * thread, "i: V V ..." (each result with %.9g, in call order). Then it asks
 * Windows Sockets to stop once more and prints "cleanup R E" (its result
 * and error): when every start of the library was matched by a stop, the
 * library is not started any more and the stop fails with 10093
 * (WSANOTINITIALISED). Exit 0 when everything loaded and every thread ran. */
#include <stdio.h>
#include <stdlib.h>
#include <winsock2.h>
#include <windows.h>

#include "marvok.h"

#define THREADS 4
#define MOST_CALLS 64

typedef double(MARVOK_CALL* measure_fn)(short, short, short, short, short);

static measure_fn fpm, f;

struct line {
    short parts[4];
    int calls;
    double results[MOST_CALLS];
};

static DWORD WINAPI run(LPVOID argument)
{
    struct line* line = (struct line*)argument;
    const short* p = line->parts;
    for (int i = 0; i < line->calls; ++i)
        line->results[i] = (i % 2 == 0 ? fpm : f)(p[0], p[1], p[2], p[3], 0);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3 + THREADS) {
        fprintf(stderr, "usage: threads_host DLL CALLS A.B.C.D A.B.C.D A.B.C.D A.B.C.D\n");
        return 2;
    }
    const int calls = atoi(argv[2]);
    if (calls < 1 || calls > MOST_CALLS) {
        fprintf(stderr, "CALLS must be 1 to %d\n", MOST_CALLS);
        return 2;
    }
    static struct line lines[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        int a, b, c, d;
        if (sscanf(argv[3 + t], "%d.%d.%d.%d", &a, &b, &c, &d) != 4) {
            fprintf(stderr, "not an address: %s\n", argv[3 + t]);
            return 2;
        }
        lines[t].parts[0] = (short)a;
        lines[t].parts[1] = (short)b;
        lines[t].parts[2] = (short)c;
        lines[t].parts[3] = (short)d;
        lines[t].calls = calls;
    }

    HMODULE lib = LoadLibraryA(argv[1]);
    if (!lib) {
        fprintf(stderr, "cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    fpm = (measure_fn)(void*)GetProcAddress(lib, "MARVOK_MODBUS_READ_FPM");
    f = (measure_fn)(void*)GetProcAddress(lib, "MARVOK_MODBUS_READ_F");
    if (!fpm || !f) {
        fprintf(stderr, "cannot resolve the measurements: error %lu\n", GetLastError());
        return 1;
    }

    HANDLE threads[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        threads[t] = CreateThread(NULL, 0, run, &lines[t], 0, NULL);
        if (!threads[t]) {
            fprintf(stderr, "cannot start a thread: error %lu\n", GetLastError());
            return 1;
        }
    }
    WaitForMultipleObjects(THREADS, threads, TRUE, INFINITE);
    for (int t = 0; t < THREADS; ++t) {
        CloseHandle(threads[t]);
        printf("%d:", t);
        for (int i = 0; i < calls; ++i)
            printf(" %.9g", lines[t].results[i]);
        printf("\n");
    }
    const int cleanup = WSACleanup();
    printf("cleanup %d %d\n", cleanup, cleanup == 0 ? 0 : WSAGetLastError());
    fflush(stdout);
    FreeLibrary(lib);
    return 0;
}
