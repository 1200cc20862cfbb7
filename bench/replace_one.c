/* Replaces one file of an archive in place, as a tool that patches game
 * data would: the archive opened for update, the file added under the name
 * of the one it replaces (compressed), every other entry copied as it is
 * stored, the archive written beside and renamed. The baseline it is timed
 * against is packing the whole tree again with `zas -a -c`. */
#include <zas.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: replace_one ARCHIVE NAME FILE\n");
        return 2;
    }
    zas_writer *writer = NULL;
    int status = zas_writer_open_update(argv[1], 0, &writer);
    if (status == ZAS_OK)
        status = zas_writer_set_option(writer, ZAS_OPT_COMPRESS, ZAS_COMPRESS);
    if (status == ZAS_OK)
        status = zas_writer_add_path(writer, argv[2], argv[3]);
    if (status == ZAS_OK)
        status = zas_writer_finish(writer);
    zas_writer_free(writer);
    if (status != ZAS_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], zas_strerror(status));
        return 1;
    }
    return 0;
}
