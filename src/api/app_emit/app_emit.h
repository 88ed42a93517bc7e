// The demo project generator behind `app_emit`: the template copy, the start script and
// the main source edits, the loading of the user's input files and the test data and
// golden outputs of one run. The run itself goes through the API object, which the
// binding drives; everything here works on paths, names and tensors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo::app_emit {

using Shape = std::vector<int64_t>;
// Shape sets of a dynamic-shape model: one shape per model input in each set.
using ShapeSets = std::vector<std::vector<Shape>>;

// `name` with every maximal run of non-word characters (Unicode letters and digits and
// "_" are word characters) replaced by one "_".
std::string clean_name(const std::string& name);
// The identifier the main source's context and buffers are renamed after: the part of
// `vexo_name` before its first ".", cleaned, with "model_" before a leading digit.
std::string model_base_name(const std::string& vexo_name);
// `word` as one word of a POSIX shell command line: unchanged when it holds only ASCII
// letters, digits and "_./-#" (no leading "#"), else single-quoted.
std::string shell_word(const std::string& word);
// Refuses (through the logger's error) a model file name or input name that the demo's
// C++ source could not carry as a plain string literal: a backslash, a double quote or a
// line break. `what` names the kind of name in the message.
void check_literal_name(const std::string& name, const std::string& what);
// The same check for everything a request puts into the demo source: the model file name
// and the base names of the input files. Run before anything is written or removed.
void check_emit_names(const std::string& vexo_name, const std::vector<std::string>& input_paths);
// An input the demo data takes as an image: extension .jpg, .jpeg or .png in any case.
bool is_image_input(const std::string& path);

// The folder `demo_folder` names, a trailing separator dropped, and each "name/.." whose
// name does not exist yet left out: the system would make that folder only to leave it
// again. Any other path comes back as given.
std::string project_folder(const std::string& demo_folder);

// A new project folder filled out of sight: a private folder beside the one named, which
// commit() moves to the name. Until then nothing of the project shows there, and a stage
// dropped without commit() takes away its folder and the parents it made.
class ProjectStage {
 public:
  // Refuses (a file-exists error) a `demo_folder` that exists; makes its missing parents.
  explicit ProjectStage(const std::string& demo_folder);
  ~ProjectStage();
  ProjectStage(const ProjectStage&) = delete;
  ProjectStage& operator=(const ProjectStage&) = delete;
  // The folder to fill.
  const std::string& path() const { return work_; }
  // The folder the project gets: project_folder of the name given.
  const std::string& target() const { return target_; }
  // Moves the filled folder to its name; refuses when something took the name meanwhile.
  void commit();

 private:
  std::string given_, target_, work_;
  std::vector<std::string> made_;  // parents made, innermost last
  bool committed_ = false;
};

// Refuses (a file-not-found error) a template folder that is missing.
void check_template(const std::string& template_dir);
// The template tree `template_dir` copied into the existing empty folder `dir`.
void fill_from_template(const std::string& dir, const std::string& template_dir);

// Copies the template tree `template_dir` to `demo_folder` (which must not exist; missing
// parents are made), then appends the install rule of the model file to its build file
// when the file `vexo_name` exists in `model_dir` (the folder it was exported to; empty:
// the working directory).
void gen_demo_file(const std::string& demo_folder, const std::string& vexo_name, const std::string& template_dir,
                   const std::string& model_dir = "");
// The two halves of gen_demo_file: the tree copy, staged so that a failed one leaves
// nothing, which returns the folder it made (project_folder of the name); and the install
// rule when the model file is found. The rule names the file by its path from the
// project's folder ("${CMAKE_SOURCE_DIR}/../m.vexo" for a model beside the project).
std::string copy_template(const std::string& demo_folder, const std::string& template_dir);
void add_install_rule(const std::string& demo_folder, const std::string& vexo_name, const std::string& model_dir = "");

// `arr` as a NumPy array file at `path`, its dtype and shape unchanged.
void save_array(const std::string& path, const Tensor& arr);

// Writes "run.sh" and edits "src/main.cc" of the copied project for the model file
// `vexo_name` and the test input names `input_list` (none: no test data was made).
void gen_custom_code(const std::string& demo_folder, const std::string& vexo_name,
                     const std::optional<std::vector<std::string>>& input_list);

// The user's input files as the inference takes them: .npy data checked against the
// expected shape (4-D made channel-last, float64 narrowed to float32), images as RGB uint8
// of shape (1, H, W, 3), resized to the expected size unless several shape sets are given.
std::vector<Tensor> load_input_as_array(const std::vector<std::string>& input_files,
                                        const std::vector<Shape>& shape_wanted, const std::optional<ShapeSets>& dynamic_input);

// The golden file names of the cleaned output names: a name met before gets the counter
// suffix of the test inputs, so that no golden file replaces another.
std::vector<std::string> golden_file_names(const std::vector<std::string>& outputs_name);

// Normalisation of one input's test data: an empty list is not applied.
struct InputNorm {
  std::vector<double> mean;
  std::vector<double> std;
};

// Writes the test inputs under data/inputs of `demo_folder` and returns the names of the
// array inputs written, in input order: every input as a normalised float32 array, an image
// channel-first as the model takes it. With `copy_images` (a model quantised for w8a8) an
// image is also copied as it was given.
std::vector<std::string> write_test_inputs(const std::string& demo_folder, const std::vector<std::string>& input_paths,
                                           const std::vector<Tensor>& loaded, const std::vector<InputNorm>& norms,
                                           bool copy_images);

// The golden directory and the input directory under `demo_folder`.
std::string golden_dir(const std::string& demo_folder);
std::string inputs_dir(const std::string& demo_folder);

// The three pieces of the success line, each naming `demo_folder` as given.
std::string success_message(const std::string& demo_folder);

}  // namespace vexo::app_emit
