#!/bin/sh
# Starts the packaged client; it finds its libraries beside itself.
exec /opt/palvorn/bin/palvorn "$@"
