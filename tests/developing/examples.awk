# Turns every ```cpp block of a Markdown file into the body of a function of
# its own, with #line marks, so that a compiler error names the guide's line.
/^```cpp$/ { inside = 1; n++; print "void guide_example_" n "() {"; printf "#line %d \"%s\"\n", NR + 1, FILENAME; next }
/^```$/ && inside { inside = 0; print "}"; next }
inside { print }
