// A data race in our own code that GLib calls: a callback dispatched by a GLib main context on
// its thread writes a counter that the main thread writes too, without a lock. Run under
// ThreadSanitizer with the project's suppressions, it must be reported: suppressions about
// GLib's internals must never cover code of ours that GLib reaches.
#include <glib.h>

#include <thread>

namespace {

int counter = 0;

gboolean bump(gpointer loop) {
  ++counter;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, bump, loop, nullptr);
  g_source_attach(idle, context);
  std::thread worker([loop] { g_main_loop_run(loop); });
  ++counter;
  worker.join();
  g_source_unref(idle);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  return counter == 2 ? 0 : 1;
}
