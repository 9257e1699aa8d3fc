// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The program of a link check (cmake/layering.cmake): it runs nothing; it
// exists so that the linker must resolve every reference of one module's
// objects against the libraries that module may use.
int main()
{
    return 0;
}
