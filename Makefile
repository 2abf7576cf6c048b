# Shortcuts; the scripts do the work (and install what is missing first).
.PHONY: build test asan fuzz bench run
build:
	scripts/build
test:
	scripts/test
asan:
	scripts/test asan
fuzz:
	scripts/fuzz
bench: build
	bench/socket_bench.sh build/release
run:
	scripts/run
