#!/usr/bin/env bash
# Runs a Windows program under Wine; the environment (prefix, display) comes from with-wine.sh.
exec wine "$@"
