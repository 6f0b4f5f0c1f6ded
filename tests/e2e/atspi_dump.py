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
--relations: STATES ends in ",labelled-by=NAME" for each object that labels this one."""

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


def walk(node, depth=0):
    # Deep enough for dialogs and their controls; guards against cycles in broken trees.
    if node is None or depth > 12:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", default="Tunvane")
    parser.add_argument("--wait-for", default=None, help="an object name to wait for")
    parser.add_argument("--expect", default=None, help="a file of lines that must all show")
    parser.add_argument("--geometry", action="store_true")
    parser.add_argument("--relations", action="store_true")
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()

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
