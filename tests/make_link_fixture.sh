#!/bin/sh
# Directory links for the Windows tests, made on the host side because Wine cannot make usable ones:
# a linked root, and roots whose "workspaces" or "chats" folder is a link.
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir/target" "$dir/workspaces-root" "$dir/chats-root"
ln -s target "$dir/linked-root"
ln -s ../target "$dir/workspaces-root/workspaces"
ln -s ../target "$dir/chats-root/chats"
