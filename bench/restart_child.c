/* The restart benchmark's child: one line on start, then the time of its exit, then exit 86. */
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    struct timespec now;
    printf("child up\n");
    fflush(stdout);
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("child exits at %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fflush(stdout);
    _exit(86);
}
