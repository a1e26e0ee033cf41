// Wall time and CPU of a client's measured loop, printed as the key=value
// line that bench/report.py reads.
#ifndef QBX3172_BENCH_MEASURE_H
#define QBX3172_BENCH_MEASURE_H

#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

struct measure {
    rusage r0;
    double t0;

    static double now_s()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec + t.tv_nsec * 1e-9;
    }
    static long cpu_us(const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; }

    void start()
    {
        getrusage(RUSAGE_SELF, &r0);
        t0 = now_s();
    }
    // extra: further key=value items, or "".
    void print(long sets, long accepted, const char* extra = "")
    {
        double t1 = now_s();
        rusage r1;
        getrusage(RUSAGE_SELF, &r1);
        printf("sets=%ld accepted=%ld seconds=%.6f user_us=%ld sys_us=%ld%s\n", sets, accepted,
               t1 - t0, cpu_us(r1.ru_utime) - cpu_us(r0.ru_utime),
               cpu_us(r1.ru_stime) - cpu_us(r0.ru_stime), extra);
    }
};

#endif // QBX3172_BENCH_MEASURE_H
