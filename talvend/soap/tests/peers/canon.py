#!/usr/bin/python3
"""Compares two SOAP messages by content, not by spelling: elements and
attributes by namespace URI and local name (prefixes and namespace
declarations do not matter), text with surrounding white space removed,
children in order. The WS-Addressing MessageID and To texts are compared
by form only (a 36-character UUID, bare or as a urn:uuid URN; an http
URL).

Usage: canon.py GOLDEN ACTUAL   exit 0 when equal, else 1 with both forms.
"""
import re
import sys

from lxml import etree

WSA = "http://www.w3.org/2005/08/addressing"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def text_of(el):
    t = (el.text or "").strip()
    if el.tag == "{%s}MessageID" % WSA:
        if t.startswith("urn:uuid:") and UUID.match(t[9:]):
            return "<urn uuid>"
        return "<uuid>" if UUID.match(t) else "<bad uuid %r>" % t
    if el.tag == "{%s}To" % WSA:
        return "<http url>" if t.startswith("http://") else "<bad url %r>" % t
    return t


def canon(el, depth=0):
    attrs = sorted((k, v) for k, v in el.attrib.items())
    lines = ["%s%s %s %r" % ("  " * depth, el.tag, attrs, text_of(el))]
    for child in el:
        if isinstance(child.tag, str):
            lines += canon(child, depth + 1)
    return lines


def load(path):
    return canon(etree.parse(path, etree.XMLParser(remove_blank_text=True)).getroot())


golden, actual = load(sys.argv[1]), load(sys.argv[2])
if golden != actual:
    print("golden:\n" + "\n".join(golden) + "\nactual:\n" + "\n".join(actual))
    sys.exit(1)
