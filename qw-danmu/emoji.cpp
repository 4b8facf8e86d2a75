#include "qw-danmu/emoji.h"

#include <algorithm>
#include <array>

#include "qw-core/text.h"

namespace qw::danmu {
namespace {

constexpr std::array<EmojiRow, 155> kTable{{
    {"666", "\U0001F64C"},
    {"OK", "\U0001F44C"},
    {"上", "\U0001F446"},
    {"下", "\U0001F447"},
    {"么么哒", "\U0001F618"},
    {"亲亲", "\U0001F618"},
    {"作揖", "\U0001F64F"},
    {"偷笑", "\U0001F60F"},
    {"傲慢", "\U0001F624"},
    {"兔子", "\U0001F430"},
    {"再见", "\U0001F44B"},
    {"冷汗", "\U0001F605"},
    {"剪刀", "\U0000270C\U0000FE0F"},
    {"加油", "\U0001F4AA"},
    {"发呆", "\U0001F633"},
    {"发怒", "\U0001F621"},
    {"口罩", "\U0001F637"},
    {"可怜", "\U0001F97A"},
    {"可爱", "\U0001F970"},
    {"叹气", "\U0001F62E\U0000200D\U0001F4A8"},
    {"吃惊", "\U0001F632"},
    {"吐", "\U0001F92E"},
    {"吐舌", "\U0001F61C"},
    {"呆", "\U0001F633"},
    {"呲牙", "\U0001F601"},
    {"咖啡", "\U00002615"},
    {"哈哈", "\U0001F604"},
    {"哈欠", "\U0001F971"},
    {"哭", "\U0001F622"},
    {"啤酒", "\U0001F37A"},
    {"嘘", "\U0001F92B"},
    {"困", "\U0001F62A"},
    {"坏笑", "\U0001F60F"},
    {"大哭", "\U0001F62D"},
    {"大笑", "\U0001F604"},
    {"太阳", "\U00002600\U0000FE0F"},
    {"失望", "\U0001F61E"},
    {"奋斗", "\U0001F4AA"},
    {"奸笑", "\U0001F60F"},
    {"好的", "\U0001F44C"},
    {"委屈", "\U0001F97A"},
    {"害羞", "\U0000263A\U0000FE0F"},
    {"小狗", "\U0001F436"},
    {"小猫", "\U0001F431"},
    {"尴尬", "\U0001F605"},
    {"差劲", "\U0001F44E"},
    {"布", "\U0000270B"},
    {"干杯", "\U0001F37B"},
    {"庆祝", "\U0001F389"},
    {"强", "\U0001F44D"},
    {"彩带", "\U0001F389"},
    {"彩虹", "\U0001F308"},
    {"得意", "\U0001F60E"},
    {"微笑", "\U0001F642"},
    {"心", "\U00002764\U0000FE0F"},
    {"心动", "\U0001F497"},
    {"快哭了", "\U0001F97A"},
    {"怒", "\U0001F621"},
    {"思考", "\U0001F914"},
    {"恶心", "\U0001F922"},
    {"惊恐", "\U0001F631"},
    {"惊讶", "\U0001F62E"},
    {"憨笑", "\U0001F601"},
    {"手掌", "\U0000270B"},
    {"手机", "\U0001F4F1"},
    {"打哈欠", "\U0001F971"},
    {"抓狂", "\U0001F92F"},
    {"抠鼻", "\U0001F925"},
    {"抱抱", "\U0001F917"},
    {"抱拳", "\U0001F64F"},
    {"拍手", "\U0001F44F"},
    {"招手", "\U0001F44B"},
    {"拜拜", "\U0001F44B"},
    {"拥抱", "\U0001F917"},
    {"拳头", "\U0000270A"},
    {"指向", "\U0001F449"},
    {"挥手", "\U0001F44B"},
    {"捂嘴", "\U0001F92D"},
    {"捂脸", "\U0001F926"},
    {"捂脸哭", "\U0001F62D"},
    {"握手", "\U0001F91D"},
    {"撇嘴", "\U0001F612"},
    {"撒娇", "\U0001F970"},
    {"无语", "\U0001F611"},
    {"时钟", "\U000023F0"},
    {"星星", "\U00002B50"},
    {"晕", "\U0001F635"},
    {"月亮", "\U0001F319"},
    {"机智", "\U0001F913"},
    {"比心", "\U0001F91E"},
    {"气球", "\U0001F388"},
    {"求求你", "\U0001F97A"},
    {"汗", "\U0001F613"},
    {"泪奔", "\U0001F62D"},
    {"流汗", "\U0001F613"},
    {"流泪", "\U0001F622"},
    {"火", "\U0001F525"},
    {"火焰", "\U0001F525"},
    {"灯笼", "\U0001F3EE"},
    {"点赞", "\U0001F44D"},
    {"烟花", "\U0001F386"},
    {"熊猫", "\U0001F43C"},
    {"爱心", "\U00002764\U0000FE0F"},
    {"猪头", "\U0001F437"},
    {"玫瑰", "\U0001F339"},
    {"生气", "\U0001F620"},
    {"生病", "\U0001F912"},
    {"电话", "\U0001F4DE"},
    {"疑惑", "\U0001F914"},
    {"疑问", "\U0001F914"},
    {"白眼", "\U0001F644"},
    {"皇冠", "\U0001F451"},
    {"睡", "\U0001F634"},
    {"石化", "\U0001F636"},
    {"石头", "\U0000270A"},
    {"破涕为笑", "\U0001F602"},
    {"礼物", "\U0001F381"},
    {"礼花", "\U0001F38A"},
    {"祈祷", "\U0001F64F"},
    {"笑", "\U0001F604"},
    {"笑哭", "\U0001F602"},
    {"红包", "\U0001F9E7"},
    {"红心", "\U00002764\U0000FE0F"},
    {"翻白眼", "\U0001F644"},
    {"耳机", "\U0001F3A7"},
    {"耶", "\U0000270C\U0000FE0F"},
    {"肌肉", "\U0001F4AA"},
    {"胜利", "\U0000270C\U0000FE0F"},
    {"脸红", "\U0001F60A"},
    {"色", "\U0001F60D"},
    {"花痴", "\U0001F60D"},
    {"苹果", "\U0001F34E"},
    {"蛋糕", "\U0001F382"},
    {"衰", "\U0001F629"},
    {"西瓜", "\U0001F349"},
    {"话筒", "\U0001F3A4"},
    {"调皮", "\U0001F61C"},
    {"赞", "\U0001F44D"},
    {"送花", "\U0001F490"},
    {"鄙视", "\U0001F612"},
    {"酷", "\U0001F60E"},
    {"钱", "\U0001F4B0"},
    {"钻石", "\U0001F48E"},
    {"闪电", "\U000026A1"},
    {"闭嘴", "\U0001F910"},
    {"闹钟", "\U000023F0"},
    {"阴险", "\U0001F60F"},
    {"难过", "\U0001F614"},
    {"音乐", "\U0001F3B5"},
    {"飞吻", "\U0001F618"},
    {"食指", "\U0000261D\U0000FE0F"},
    {"鲜花", "\U0001F490"},
    {"麦克风", "\U0001F3A4"},
    {"鼓励", "\U0001F4AA"},
    {"鼓掌", "\U0001F44F"},
}};

// The binary search depends on it.
static_assert(std::ranges::is_sorted(kTable, {}, &EmojiRow::name));

// Longest name between the brackets that is looked up at all.
constexpr size_t kMaxNameBytes = 24;

}  // namespace

std::span<const EmojiRow> emoji_table() { return kTable; }

std::optional<std::string_view> find_emoji(std::string_view name) {
  auto it = std::ranges::lower_bound(kTable, name, {}, &EmojiRow::name);
  if (it == kTable.end() || it->name != name) return std::nullopt;
  return it->emoji;
}

std::string replace_emoji(std::string_view text) {
  if (text.find('[') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The first ']' after the last '[' looked at: it is also the first after every '[' before it, so a long
  // run of '[' is not searched through again for each of them.
  size_t close = 0;
  while (pos < text.size()) {
    size_t open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    if (close <= open) close = text.find(']', open + 1);
    // No ']' follows: nothing later can be a name, and the rest stays as it is.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string_view name = text.substr(open + 1, close - open - 1);
    if (name.size() > kMaxNameBytes || name.find('[') != std::string_view::npos) {
      out.push_back('[');
      pos = open + 1;
      continue;
    }
    if (auto emoji = find_emoji(trim_ws(name))) {
      out.append(*emoji);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace qw::danmu
