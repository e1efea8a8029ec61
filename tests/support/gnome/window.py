"""A plain GTK 4 window for the desktop's window chooser: undecorated, 640x480 (or --size WxH),
one colour (#3070c0), titled as given. Prints "shown" once it is presented.

usage: window.py TITLE [--size WxH]
Run it with the session's environment (env.sh), GDK_BACKEND=wayland and GSK_RENDERER=cairo."""

import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main(argv):
    if not argv:
        sys.exit(__doc__)
    title = argv[0]
    width, height = 640, 480
    if "--size" in argv:
        width, height = map(int, argv[argv.index("--size") + 1].split("x"))
    app = Gtk.Application(application_id="org.example.Meeting")

    def activate(application):
        css = Gtk.CssProvider()
        css.load_from_data(b"window, box { background: #3070c0; }")
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css, 800)
        window = Gtk.ApplicationWindow(application=application, title=title)
        window.set_default_size(width, height)
        window.set_decorated(False)
        window.set_child(Gtk.Box())
        window.present()
        print("shown", flush=True)

    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main(sys.argv[1:])
