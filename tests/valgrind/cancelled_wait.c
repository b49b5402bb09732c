/* Plain POSIX: a thread waits on a condition, is cancelled (its cleanup
 * routine unlocks), is joined, and then the condition is destroyed. Nobody
 * waits any more, yet valgrind's DRD reports the destroy as one of a
 * condition being waited upon: it never sees a cancelled wait end. This is
 * the evidence for the suppression in drd.supp.
 *
 *   cc -pthread cancelled_wait.c -o cancelled_wait && valgrind --tool=drd ./cancelled_wait */
#include <pthread.h>
#include <stdio.h>
static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t c;
static int waiting;
static void unlock(void* p) { pthread_mutex_unlock(p); }
static void* waiter(void* a) {
  pthread_mutex_lock(&m); waiting = 1;
  pthread_cleanup_push(unlock, &m);
  for (;;) pthread_cond_wait(&c, &m);
  pthread_cleanup_pop(0);
  return a;
}
int main(void) {
  pthread_cond_init(&c, 0);
  pthread_t t; pthread_create(&t, 0, waiter, 0);
  for (;;) { pthread_mutex_lock(&m); int w = waiting; pthread_mutex_unlock(&m); if (w) break; }
  pthread_cancel(t); pthread_join(t, 0);
  pthread_cond_destroy(&c);
  puts("done"); return 0;
}
