// A process whose main thread ends while another of its threads runs on, until it is killed:
// /proc then shows the process as a zombie, without exe or root links, yet it is alive.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void* pauseForEver(void*)
{
    for (;;)
        ::pause();
}

} // namespace

int main()
{
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, pauseForEver, nullptr) != 0)
        return 1;
    // The exit system call ends the calling thread alone, where returning would end them all.
    ::syscall(SYS_exit, 0);
    return 1;
}
