# ombrin for the NAS: built on Debian 12, run on Debian 12 slim with only what it needs at run
# time (the MQTT and TLS libraries, CA certificates, and the df and sh of the base system).
FROM debian:bookworm-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake make pkg-config libmosquitto-dev \
      libssl-dev nlohmann-json3-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY app app
COPY config config
COPY publish publish
COPY readings readings
COPY deploy deploy
RUN cmake -S . -B build -DCMAKE_BUILD_TYPE=MinSizeRel -DOMBRIN_TESTS=OFF \
 && cmake --build build -j"$(nproc)" \
 && strip build/ombrin

FROM debian:bookworm-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libmosquitto1 libssl3 ca-certificates \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*
COPY --from=build /src/build/ombrin /usr/local/bin/ombrin
# The user's config.ini is mounted here; for TLS to the broker, its certificate files are mounted
# read-only at /certs and named in config.ini (ca_file = /certs/ca.crt); for [UNRAID] array and
# disks, the web interface's state files are mounted read-only at /var/local/emhttp.
WORKDIR /config
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/ombrin"]
CMD ["--start"]
