// Keeps a note in the store "notes", which all processes of a grid share, and prints it.
//
//     QZ_HYPERVISOR_PORT=4000 store_note [NEW TEXT]

#include <iostream>

#include <qz/qz.h>

int main(int argc, char** argv) {
  constexpr int kNoteKey = 1;

  const QZ::Context context;
  QZ::Store store(context, "notes");

  QZ::Binary note;
  if ((argc > 1 && QZ::failed(store.Put(kNoteKey, QZ::Binary::Copy(argv[1])))) ||
      QZ::failed(store.Get(kNoteKey, note))) {
    std::cerr << "store_note: cannot reach the store\n";
    return 1;
  }
  std::cout << note.ToString() << '\n';
}
