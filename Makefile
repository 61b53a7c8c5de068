# The controller's two everyday commands, `make test` and `make run`, and
# `make bench`. Each installs what it needs first (scripts/setup).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Arguments for `make run`: standalone, with etcd as a child on loopback ports
# apart from a system etcd's, its data and the logs under ./run/, the web
# console, the REST API (/api/v1), the queue API (/queue/v1), /livez and
# /readyz on 127.0.0.1:8080, without an image registry.
RUN_DIR ?= run
ARGS ?= -standalone -allow-empty-registry -listen_addr=127.0.0.1:8080 -log_dir=$(RUN_DIR)/logs -alsologtostderr \
	-data-dir=$(RUN_DIR)/etcd-data -etcd-endpoints=127.0.0.1:23790 \
	-listen-client-urls=http://127.0.0.1:23790 -advertise-client-urls=http://127.0.0.1:23790 \
	-listen-peer-urls=http://127.0.0.1:23800 -initial-advertise-peer-urls=http://127.0.0.1:23800 \
	-initial-cluster=kopa-etcd=http://127.0.0.1:23800

.PHONY: all setup configure build controller test run bench clean

all: build

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The program alone, with what it is made of; no test or benchmark.
controller: configure
	cmake --build $(BUILD_DIR) --target kopa-controller -j $(JOBS)

run: controller
	$(BUILD_DIR)/bin/kopa-controller $(ARGS)

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	@mkdir -p bench/results
	@if [ ! -s $(BUILD_DIR)/benchmarks.txt ]; then echo "no benchmarks"; fi
	@while read -r b; do echo "== $$b"; KOPA_BENCH_RESULTS=$(CURDIR)/bench/results "$$b" || exit 1; done < $(BUILD_DIR)/benchmarks.txt

clean:
	rm -rf $(BUILD_DIR)
