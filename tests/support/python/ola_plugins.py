"""The plugins of OLA 0.10.9, by the names of their configuration files
(ola-NAME.conf), and the files of olad's own settings. Every test that runs
olad disables all plugins but those it needs; a plugin that olad loads and
this list misses fails the test that checks them (its file appears in the
configuration folder)."""
PLUGINS = ["artnet", "dmx4linux", "dummy", "e131", "espnet", "ftdidmx", "gpio",
           "karate", "kinet", "milinst", "opendmx", "openpixelcontrol", "osc",
           "pathport", "renard", "sandnet", "shownet", "spi", "stageprofi",
           "uartdmx", "usbdmx", "usbserial"]
SERVER_FILES = ["server", "universe", "port"]
