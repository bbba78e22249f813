# Every class and struct a public header defines carries a Doxygen block with a \brief
# and, at namespace level, a \code example: the reference shows each one in use.
# Prints "file:line: <name> lacks ..." per fault and exits 1 when there is any.
FNR == 1 { block = "" }
/^[ \t]*\/\/\// { block = block $0 "\n"; next }
/^[ \t]*(class|struct)[ \t]+/ && !/;[ \t]*(\/\/.*)?$/ {
    line = $0
    sub(/^[ \t]*(class|struct)[ \t]+(KHOST_EXPORT[ \t]+)?/, "", line)
    name = line
    sub(/[^A-Za-z0-9_].*$/, "", name)
    nested = ($0 ~ /^[ \t]/)
    if (block !~ /\\brief/) {
        printf "%s:%d: %s has no \\brief\n", FILENAME, FNR, name
        faults++
    }
    if (!nested && block !~ /\\code/) {
        printf "%s:%d: %s has no \\code example\n", FILENAME, FNR, name
        faults++
    }
}
{ block = "" }
END { exit faults > 0 }
