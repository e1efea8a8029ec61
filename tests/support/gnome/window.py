"""A plain GTK 4 window for the desktop's window chooser: undecorated, 640x480 (or --size WxH),
one colour (#3070c0), titled as given. Prints "shown" once it is presented. With --animate it
redraws 25 times a second, between #3070c0 and the barely different #3272c2, so that the desktop
sends pictures all the time while the colour stays what a test expects.

usage: window.py TITLE [--size WxH] [--animate]
Run it with the session's environment (env.sh), GDK_BACKEND=wayland and GSK_RENDERER=cairo."""

import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main(argv):
    if not argv:
        sys.exit(__doc__)
    title = argv[0]
    width, height = 640, 480
    if "--size" in argv:
        width, height = map(int, argv[argv.index("--size") + 1].split("x"))
    animate = "--animate" in argv
    app = Gtk.Application(application_id="org.example.Meeting")

    def activate(application):
        css = Gtk.CssProvider()
        css.load_from_data(b"window, box { background: #3070c0; } box.other { background: #3272c2; }")
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css, 800)
        window = Gtk.ApplicationWindow(application=application, title=title)
        window.set_default_size(width, height)
        window.set_decorated(False)
        box = Gtk.Box()
        window.set_child(box)
        window.present()
        if animate:
            def toggle():
                if box.has_css_class("other"):
                    box.remove_css_class("other")
                else:
                    box.add_css_class("other")
                return True
            GLib.timeout_add(40, toggle)
        print("shown", flush=True)

    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main(sys.argv[1:])
