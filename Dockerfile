# ombrin for the NAS: built on Debian 12; the image itself holds nothing but the stripped service,
# the shared libraries the loader needs for it, the loader, CA certificates and a static df. No
# shell, no package manager: the service starts every program without a shell.
# With --build-arg VMS=on the image also carries libvirt's client library and every library it
# needs, for [VMS]: about 60 MB more (the README's image table), so it is a variant of its own.
FROM debian:bookworm-slim AS build
# libvirt's client too, whichever the variant: the service only opens it at run time, so the build
# is the same with it, and this layer, made once, serves both variants from the engine's cache. The
# image without VMS copies none of it.
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake make pkg-config libmosquitto-dev \
      libssl-dev nlohmann-json3-dev ca-certificates busybox-static libvirt0 \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY app app
COPY config config
COPY mqtt mqtt
COPY home_assistant home_assistant
COPY publish publish
COPY readings readings
COPY deploy deploy
RUN cmake -S . -B build -DCMAKE_BUILD_TYPE=MinSizeRel -DOMBRIN_TESTS=OFF \
 && cmake --build build -j"$(nproc)" \
 && strip build/ombrin
# After the build, so that both variants share it.
ARG VMS=off
RUN case "$VMS" in \
      on|off) ;; \
      *) echo "VMS must be on or off, not $VMS" >&2; exit 1 ;; \
    esac
# The root of the image. The libraries are those the loader resolves for the binary itself, each
# at the path it was found (so the loader's built-in directories find them), with the loader.
# glibc's libdl, libpthread and librt stubs are added for nvidia-smi, which NVIDIA's runtime
# mounts into the container and which, as any program linked against glibc before 2.34, may ask
# for them. busybox is copied under the name df alone: it runs the applet its name gives, so no
# name in the image reaches its shell. cert.pem is where OpenSSL looks without a ca_file.
# libvirt's client, which the service opens at run time, comes with what the loader resolves for
# libvirt.so.0 itself; its remote driver, which reaches the daemon's socket, is inside it, and its
# own configuration (/etc/libvirt/libvirt.conf) is optional.
RUN mkdir -p /rootfs/usr/local/bin /rootfs/bin /rootfs/etc/ssl/certs /rootfs/usr/lib/ssl \
      /rootfs/config \
 && cp build/ombrin /rootfs/usr/local/bin/ombrin \
 && for lib in $(ldd build/ombrin | grep -o '/[^ ]*') \
      /lib/x86_64-linux-gnu/libdl.so.2 /lib/x86_64-linux-gnu/libpthread.so.0 \
      /lib/x86_64-linux-gnu/librt.so.1 \
      $(if [ "$VMS" = on ]; then \
          virt=/usr/lib/x86_64-linux-gnu/libvirt.so.0; \
          echo "$virt"; ldd "$virt" | grep -o '/[^ ]*'; \
        fi); do \
      cp --parents -L "$lib" /rootfs; \
    done \
 && cp /bin/busybox /rootfs/bin/df \
 && cp /etc/ssl/certs/ca-certificates.crt /rootfs/etc/ssl/certs/ \
 && ln -s /etc/ssl/certs/ca-certificates.crt /rootfs/usr/lib/ssl/cert.pem \
 && /rootfs/bin/df -P -k / >/dev/null

FROM scratch
COPY --from=build /rootfs /
# The user's config.ini is mounted at /config; for TLS to the broker, its certificate files are
# mounted read-only at /certs and named in config.ini (ca_file = /certs/ca.crt; without ca_file
# the image's own authorities are used); for [UNRAID], the web interface's state files at
# /var/local/emhttp and the notifications at /tmp/notifications, read-only, and the parity
# history as the file /boot/config/parity-checks.log; for [VMS], in the image built with
# VMS=on, libvirt's socket folder at /var/run/libvirt.
ENV PATH=/usr/local/bin:/usr/bin:/bin
WORKDIR /config
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/ombrin"]
CMD ["--start"]
