/* Linker script of the guest test programs (cmake/GuestPrograms.cmake).
 *
 * One loadable segment from __guest_link_address (given with --defsym: 0 for
 * a PSP module, the load address for a plain executable), holding the code,
 * the import stubs, the module information as a section of its own (PSP
 * tools find it by name), the export and import tables, read-only data, data
 * and bss in that order. Nothing else is loaded: in particular .reginfo
 * holds the gp value without a relocation, so it must not reach guest memory.
 *
 * Data and bss start at __guest_data_alignment (also given with --defsym).
 * A program for qemu-mipsel puts them on pages of their own: qemu translates
 * a page of code again after every store into it, so data that shares a page
 * with code makes the emulator many times slower.
 */
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = __guest_link_address;
  .text : { *(.text.start) *(.text .text.*) } :image
  .sceStub.text : { *(.sceStub.text) } :image
  .rodata.sceModuleInfo : { *(.rodata.sceModuleInfo) } :image
  .lib.ent : { *(.lib.ent) } :image
  .lib.stub : { *(.lib.stub) } :image
  .rodata.sceResident : { *(.rodata.sceResident) } :image
  .rodata.sceNid : { *(.rodata.sceNid) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  . = ALIGN(__guest_data_alignment);
  .data :
  {
    *(.data .data.*)
    . = ALIGN(16);
    _gp = . + 0x7FF0;
    *(.sdata .sdata.*)
  } :image
  .bss :
  {
    __bss_start = .;
    *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
  } :image
  _end = .;

  /DISCARD/ :
  {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.comment) *(.gnu.attributes)
    *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.mdebug.*)
  }
}
