#!/usr/bin/env python3
"""Reads Tunvane's controls from the accessibility bus, from outside the process, as a
screen reader sees them: one line per accessible object under the application,

    ROLE<TAB>NAME<TAB>STATES

with NAME's line breaks written as \\n and STATES "enabled" or "disabled", followed for
check boxes and radio buttons by ",checked" or ",unchecked".

--wait-for NAME: waits (bounded) until an object of that name shows, then prints the tree.
--expect FILE: waits (bounded) until every line of FILE is in the tree (as many times as
it is in FILE), then prints the tree; on a timeout prints what is missing and fails.
--geometry: STATES is replaced by the object's rectangle on the screen, "X Y W H".
--relations: STATES ends in ",labelled-by=NAME" for each object that labels this one.
--serve: walks the whole tree of every application of that name, windows hidden or not,
reading each object as a screen reader does, once for each command read from stdin:

    walk                  prints "walked N objects, C cells"
    wait NAME SECONDS     walks until an object of that name shows: "found NAME ...", or
                          "missing NAME ..." when the time is up

and flushes each answer, so that a script can drive it through a pipe.
--focus SECONDS: follows what a screen reader hears of popup menus, which are no children
of the application: each menu that shows, with its items, and each object that takes the
focus, printing "ready" once listening and then a line each,
"ROLE<TAB>NAME<TAB>STATES<TAB>in PARENT-ROLE", until SECONDS have passed."""

import argparse
import collections
import sys
import time

import pyatspi

CHECKABLE = {pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON}


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def walk(node, depth=0, deepest=12):
    # Deep enough for dialogs and their controls; guards against cycles in broken trees.
    if node is None or depth > deepest:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1, deepest)


def labels(node):
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                target = relation.getTarget(i)
                names.append((target.name or "").replace("\n", "\\n"))
    return names


def describe(node, geometry=False, relations=False):
    name = (node.name or "").replace("\n", "\\n")
    if geometry:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return f"{node.getRoleName()}\t{name}\t{box.x} {box.y} {box.width} {box.height}"
    states = node.getState()
    flags = ["enabled" if states.contains(pyatspi.STATE_ENABLED) else "disabled"]
    if node.getRole() in CHECKABLE:
        flags.append("checked" if states.contains(pyatspi.STATE_CHECKED) else "unchecked")
    if relations:
        flags.extend(f"labelled-by={label}" for label in labels(node))
    return f"{node.getRoleName()}\t{name}\t{','.join(flags)}"


def snapshot(app_name, geometry=False, relations=False):
    app = application(app_name)
    if app is None:
        return []
    try:
        return [describe(node, geometry, relations) for node in walk(app) if node is not app]
    except Exception:  # the tree changed under us; the caller tries again
        return []


CELLS = {pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL, pyatspi.ROLE_TREE_ITEM}


def applications(name):
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            apps.append(app)
    return apps


def walk_all(app_name):
    """Every object of every application of that name, each read as describe() reads it;
    returns the objects' names and the number of cells among them. An object that goes
    while it is read (a window closing) ends that application's walk, not the whole."""
    names, cells = [], 0
    for app in applications(app_name):
        try:
            for node in walk(app, deepest=40):
                if node is app:
                    continue
                describe(node)
                names.append(node.name or "")
                if node.getRole() in CELLS:
                    cells += 1
        except Exception:
            pass
    return names, cells


def serve(app_name):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "walk":
            names, cells = walk_all(app_name)
            print(f"walked {len(names)} objects, {cells} cells", flush=True)
        elif words[0] == "wait" and len(words) >= 3:
            wanted = " ".join(words[1:-1]).replace("\\n", "\n")
            deadline = time.monotonic() + float(words[-1])
            walks = 0
            while True:
                names, cells = walk_all(app_name)
                walks += 1
                if wanted in names:
                    print(f"found {words[1]} after {walks} walks, {len(names)} objects, "
                          f"{cells} cells", flush=True)
                    break
                if time.monotonic() >= deadline:
                    print(f"missing {words[1]} after {walks} walks", flush=True)
                    break
                time.sleep(0.1)
        else:
            print(f"unknown command: {line.strip()}", flush=True)
    return 0


def follow_focus(seconds):
    from gi.repository import GLib

    def line(node):
        parent = node.parent.getRoleName() if node.parent is not None else "none"
        return f"{describe(node)}\tin {parent}"

    def heard(event):
        if not event.detail1:
            return
        node = event.source
        try:
            if event.type.endswith(":focused"):
                print(line(node), flush=True)
            elif node.getRole() == pyatspi.ROLE_POPUP_MENU:
                # A menu that shows is read whole, as a reader announces it.
                print(line(node), flush=True)
                for i in range(node.childCount):
                    print(line(node.getChildAtIndex(i)), flush=True)
        except Exception:  # the object went while it was read
            pass

    pyatspi.Registry.registerEventListener(
        heard, "object:state-changed:focused", "object:state-changed:showing")
    GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop() and False)
    GLib.idle_add(lambda: print("ready", flush=True) and False)
    pyatspi.Registry.start()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", default="Tunvane")
    parser.add_argument("--wait-for", default=None, help="an object name to wait for")
    parser.add_argument("--expect", default=None, help="a file of lines that must all show")
    parser.add_argument("--geometry", action="store_true")
    parser.add_argument("--relations", action="store_true")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--focus", type=float, default=None)
    args = parser.parse_args()
    if args.serve:
        return serve(args.app)
    if args.focus is not None:
        return follow_focus(args.focus)

    expected = collections.Counter()
    if args.expect:
        with open(args.expect, encoding="utf-8") as f:
            expected.update(line.rstrip("\n") for line in f if line.strip())

    deadline = time.monotonic() + args.timeout
    while True:
        lines = snapshot(args.app, args.geometry, args.relations)
        names = [line.split("\t")[1] for line in lines]
        missing = expected - collections.Counter(lines)
        if lines and not missing and (args.wait_for is None or args.wait_for in names):
            print("\n".join(lines))
            return 0
        if time.monotonic() >= deadline:
            print("\n".join(lines))
            for line in sorted(missing.elements()):
                print(f"missing: {line}", file=sys.stderr)
            print(f"timed out waiting for {args.wait_for or args.expect or 'the application'}",
                  file=sys.stderr)
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
