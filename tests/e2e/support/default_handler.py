"""The profile's handler of web and mail addresses: a recording one of the test's own, or none at
all, whatever browsers the machine has installed."""

import os
import subprocess

from support.proc import wait_until

HANDLER_ID = "tessary-e2e-browser.desktop"
SCHEMES = ("http", "https", "mailto")


class DefaultHandler:
    """The profile's default handler for web and mail addresses, or none at all."""

    def __init__(self, profile):
        self.profile = profile
        self.log = os.path.join(profile.root, "opened.txt")
        # The system's desktop files stay out of sight: a shadow of each data folder without
        # its applications.
        shadows = []
        for i, base in enumerate(os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share").split(":")):
            if not os.path.isdir(base):
                continue
            shadow = os.path.join(profile.root, "share-%d" % i)
            os.makedirs(shadow, exist_ok=True)
            for entry in os.listdir(base):
                if entry != "applications":
                    os.symlink(os.path.join(base, entry), os.path.join(shadow, entry))
            shadows.append(shadow)
        profile.env["XDG_DATA_DIRS"] = ":".join(shadows)
        self.applications = os.path.join(profile.data, "applications")
        os.makedirs(self.applications, exist_ok=True)

    def install(self):
        script = os.path.join(self.profile.root, "record-url")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.log)
        os.chmod(script, 0o755)
        with open(os.path.join(self.applications, HANDLER_ID), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                    "Exec=%s %%u\nMimeType=%s\n" % (script, "".join("x-scheme-handler/%s;" % s for s in SCHEMES)))
        with open(os.path.join(self.profile.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join("x-scheme-handler/%s=%s\n" % (s, HANDLER_ID) for s in SCHEMES))
        return self

    def default_for(self, scheme):
        """The handler GIO picks for the scheme in this profile, as the app's GIO sees it."""
        done = subprocess.run(["gio", "mime", "x-scheme-handler/" + scheme], env=self.profile.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=10)
        return done.stdout

    def opened(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, count, timeout=10):
        return wait_until(lambda: len(self.opened()) >= count and self.opened(), timeout,
                          what="%d address(es) at the default handler" % count)
